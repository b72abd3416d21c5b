/*
 * Builds each kind of PickleValue, looks up dict entries by key, describes values for messages and
 * frees the containers. The list, tuple, object and dict factories attach custom deleters to the
 * vectors they allocate. When the last reference to such a vector goes, its deleter hands the
 * nested containers to a per-thread queue before deleting it, and one loop then works the queue
 * off. Copies of a value share their vectors.
 */
#include "engine/weights/pickle_value.h"

#include <utility>

namespace quorlen::weights {

namespace {

using Items = std::vector<PickleValue>;
using Entries = std::vector<std::pair<PickleValue, PickleValue>>;

// Containers are freed without recursion: a container's deleter moves the
// containers it holds to a queue of this thread instead of freeing them in
// place, and the outermost deleter frees the queue one by one. A deeply
// nested value thus costs no stack when it goes.
struct ReleaseQueue {
  std::vector<std::shared_ptr<Items>> items;
  std::vector<std::shared_ptr<Entries>> entries;
  bool draining = false;
};
thread_local ReleaseQueue release_queue;

// The moves leave null pointers behind, so destroying the element afterwards releases no
// container. A container that has other owners only loses this one reference when the queue lets
// go of it.
void detach_containers(PickleValue& v, ReleaseQueue& queue) {
  if (v.items) queue.items.push_back(std::move(v.items));
  if (v.entries) queue.entries.push_back(std::move(v.entries));
}

void drain(ReleaseQueue& queue) {
  // Deleters run by the loop below call drain again and return here, leaving what they queued to
  // that loop. For [[[]]] the outer list queues the middle one, and the middle one's deleter
  // queues the innermost for the next pass.
  if (queue.draining) return;
  queue.draining = true;
  while (!queue.items.empty() || !queue.entries.empty()) {
    if (!queue.items.empty()) {
      // The pointer leaves the vector before it is released, because its deleter may push onto
      // this same vector.
      std::shared_ptr<Items> next = std::move(queue.items.back());
      queue.items.pop_back();
      next.reset();
    } else {
      std::shared_ptr<Entries> next = std::move(queue.entries.back());
      queue.entries.pop_back();
      next.reset();
    }
  }
  queue.draining = false;
}

struct ItemsDeleter {
  void operator()(Items* c) const {
    ReleaseQueue& queue = release_queue;
    // This must come before the delete: elements still holding their containers would free them
    // recursively.
    for (PickleValue& v : *c) detach_containers(v, queue);
    delete c;
    drain(queue);
  }
};

struct EntriesDeleter {
  void operator()(Entries* c) const {
    ReleaseQueue& queue = release_queue;
    for (auto& [k, v] : *c) {
      detach_containers(k, queue);
      detach_containers(v, queue);
    }
    delete c;
    drain(queue);
  }
};

// A plain shared_ptr to a vector would lack the queueing deleter, so item vectors are made here.
std::shared_ptr<Items> new_items(Items content = {}) {
  return std::shared_ptr<Items>(new Items(std::move(content)), ItemsDeleter{});
}

}  // namespace

PickleValue PickleValue::from_bool(bool v) {
  PickleValue p;
  p.kind = Kind::Bool;
  p.boolean = v;
  return p;
}

PickleValue PickleValue::from_int(int64_t v) {
  PickleValue p;
  p.kind = Kind::Int;
  p.integer = v;
  return p;
}

PickleValue PickleValue::from_float(double v) {
  PickleValue p;
  p.kind = Kind::Float;
  p.real = v;
  return p;
}

PickleValue PickleValue::from_string(std::string v, Kind kind) {
  PickleValue p;
  p.kind = kind;
  p.text = std::move(v);
  return p;
}

PickleValue PickleValue::list(Kind kind) {
  PickleValue p;
  p.kind = kind;
  p.items = new_items();
  return p;
}

PickleValue PickleValue::dict() {
  PickleValue p;
  p.kind = Kind::Dict;
  p.entries = std::shared_ptr<Entries>(new Entries(), EntriesDeleter{});
  return p;
}

PickleValue PickleValue::global(std::string qualified_name) {
  PickleValue p;
  p.kind = Kind::Global;
  p.text = std::move(qualified_name);
  return p;
}

PickleValue PickleValue::object(std::string class_name, std::vector<PickleValue> args) {
  PickleValue p;
  p.kind = Kind::Object;
  p.text = std::move(class_name);
  // The vector exists even without arguments, so items of an object made here is not null.
  p.items = new_items(std::move(args));
  return p;
}

PickleValue PickleValue::from_native(std::any v) {
  PickleValue p;
  p.kind = Kind::Native;
  p.native = std::make_shared<std::any>(std::move(v));
  return p;
}

const PickleValue* PickleValue::find(std::string_view key) const {
  if (kind != Kind::Dict || !entries) return nullptr;
  // The scan is linear and the first match wins if a key occurs twice. The pointer returned points
  // into the entries, so it is valid only while they live and are not changed. Bytes keys do not
  // match.
  for (const auto& [k, v] : *entries) {
    if (k.kind == Kind::String && k.text == key) return &v;
  }
  return nullptr;
}

std::string PickleValue::describe() const {
  switch (kind) {
    case Kind::None:
      return "None";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::String:
      return "str";
    case Kind::Bytes:
      return "bytes";
    case Kind::List:
      return "list";
    case Kind::Tuple:
      return "tuple";
    case Kind::Dict:
      return "dict";
    case Kind::Global:
      return "reference to " + text;
    case Kind::Object:
      return "object of " + text;
    case Kind::Native:
      return "built value";
  }
  return "value";
}

}  // namespace quorlen::weights
