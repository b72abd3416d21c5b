/*
 * Reads a pickle byte stream into a tree of PickleValue with a small stack machine. Each opcode is
 * decoded by step, which moves values between the stack, the marks and the memo; class references
 * stay plain text, and what a call, a BUILD or a persistent id turns into is left to the caller's
 * hooks. Copies of a value share one container, so the reader tracks containers by address to
 * limit nesting and to find cycles, which shared ownership alone could not free. Refused input
 * ends in a PickleError, after the containers made so far have been emptied.
 */
#include "engine/weights/pickle_reader.h"

#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorlen::weights {

namespace {

using Items = std::vector<PickleValue>;
using Entries = std::vector<std::pair<PickleValue, PickleValue>>;

using Kind = PickleValue::Kind;

// Serves one stream: the position, stack, memo and counters are not reset, so run is meant to be
// called once per object.
class Unpickler {
 public:
  Unpickler(std::string_view data, const PickleHooks& hooks) : data_(data), hooks_(hooks) {}

  PickleValue run() {
    try {
      while (true) {
        // Reported through fail_at because no opcode has been read here, so op_ and op_pos_ would
        // still describe the previous one.
        if (pos_ >= data_.size()) fail_at(pos_, "stream ends before its STOP opcode");
        op_pos_ = pos_;
        op_ = static_cast<uint8_t>(data_[pos_++]);
        if (step()) break;
      }
      // A complete pickle leaves exactly its result. Leftover values or an open mark mean the
      // opcodes did not pair up.
      if (stack_.size() != 1 || !marks_.empty()) fail("STOP with an unbalanced stack");
      PickleValue result = std::move(stack_.back());
      // The stack and the memo hold references too. With both dropped, the containers that
      // check_structure still finds alive are mainly those reachable from the result, plus cycles
      // that keep themselves alive.
      stack_.clear();
      memo_.clear();
      check_structure();
      return result;
    } catch (...) {
      // Nothing of a refused stream may stay allocated, cycles included.
      stack_.clear();
      memo_.clear();
      // The result, if it was already taken, is destroyed by the unwinding before this handler
      // runs, but a cycle survives that. The weak pointers in containers_ still reach it.
      release_all();
      throw;
    }
  }

 private:
  // What is known of each container made or seen while reading.
  struct Container {
    // Weak, so that tracking neither prolongs a container's life nor hides that it has been freed.
    // The one that does not apply stays empty, which counts as expired.
    std::weak_ptr<Items> items;
    std::weak_ptr<Entries> entries;
    std::size_t depth = 1;       // levels of containers, itself included (a lower bound)
    std::size_t changed_at = 0;  // byte position of the last opcode that put a value into it
  };

  // The address is that of the shared container, not of the value, so every copy taken from the
  // stack or the memo leads to the same record. Null means a plain value.
  static const void* container_id(const PickleValue& v) {
    return v.items ? static_cast<const void*>(v.items.get()) : static_cast<const void*>(v.entries.get());
  }

  // Levels of containers of `v` as far as tracked: 0 for a plain value.
  std::size_t depth_of(const PickleValue& v) {
    const void* id = container_id(v);
    if (!id) return 0;
    auto it = containers_.find(id);
    return it == containers_.end() ? 1 : it->second.depth;
  }

  // Records that `child` now lies inside the container `parent`. The
  // depth kept per container is exact for values built inside out, which is
  // how pickle builds them; a container changed after it was put somewhere
  // is caught by check_structure at the end.
  void note_inside(const PickleValue& parent, const PickleValue& child) {
    // The parent has to be registered already; otherwise nothing is recorded.
    auto it = containers_.find(container_id(parent));
    if (it == containers_.end()) return;
    it->second.changed_at = op_pos_;
    // For [[1]] the inner list has depth 1, as the 1 adds nothing, and putting it into the outer
    // list gives that one 1 + 1 = 2. The depth only grows, and exactly MAX_PICKLE_DEPTH levels are
    // still accepted.
    const std::size_t d = depth_of(child) + 1;
    if (d > it->second.depth) {
      it->second.depth = d;
      if (d > MAX_PICKLE_DEPTH) fail("containers nested deeper than " + std::to_string(MAX_PICKLE_DEPTH) + " levels");
    }
  }

  // Registers a container value the first time it is pushed.
  void track(const PickleValue& v) {
    const void* id = container_id(v);
    if (!id) return;
    if (auto it = containers_.find(id); it != containers_.end()) {
      // Still alive means this is another copy of a known container, pushed by DUP or from the
      // memo, so its depth and position are kept.
      if (!it->second.items.expired() || !it->second.entries.expired()) return;
      containers_.erase(it);  // a freed container's address, taken again
    }
    Container c;
    c.items = v.items;
    c.entries = v.entries;
    c.changed_at = op_pos_;
    // Registered before its children are visited, because note_inside looks the parent up in this
    // map.
    containers_.emplace(id, std::move(c));
    // A container made with its content (a tuple, an object's arguments).
    if (v.items)
      for (const PickleValue& child : *v.items) note_inside(v, child);
    if (v.entries)
      for (const auto& [k, child] : *v.entries) {
        note_inside(v, k);
        note_inside(v, child);
      }
  }

  // Over every container still alive once reading is done: refuses a
  // container that contains itself, directly or through others, and
  // nesting deeper than the limit that the per-step tracking could not see.
  void check_structure() {
    // These strong references keep the nodes alive while the raw pointers below are in use. The
    // graph is numbered by position in info, with index leading from an address to that number.
    std::vector<std::shared_ptr<Items>> lists;
    std::vector<std::shared_ptr<Entries>> dicts;
    std::unordered_map<const void*, std::size_t> index;
    std::vector<const Container*> info;
    for (const auto& [id, c] : containers_) {
      if (auto p = c.items.lock()) {
        index.emplace(id, info.size());
        lists.push_back(std::move(p));
      } else if (auto q = c.entries.lock()) {
        index.emplace(id, info.size());
        dicts.push_back(std::move(q));
      } else {
        continue;
      }
      info.push_back(&c);
    }
    // Children of node n, by index.
    std::vector<Items*> node_items(info.size(), nullptr);
    std::vector<Entries*> node_entries(info.size(), nullptr);
    for (auto& p : lists) node_items[index.at(p.get())] = p.get();
    for (auto& q : dicts) node_entries[index.at(q.get())] = q.get();
    // Lists a node's direct child containers. Plain values and containers without a number are
    // left out, and a child held twice appears twice.
    auto children = [&](std::size_t n) {
      std::vector<std::size_t> out;
      auto add = [&](const PickleValue& v) {
        const void* id = container_id(v);
        if (!id) return;
        auto it = index.find(id);
        if (it != index.end()) out.push_back(it->second);
      };
      if (node_items[n])
        for (const PickleValue& v : *node_items[n]) add(v);
      if (node_entries[n])
        for (const auto& [k, v] : *node_entries[n]) {
          add(k);
          add(v);
        }
      return out;
    };

    // Depth-first, without recursion: 0 unseen, 1 on the path, 2 done.
    std::vector<uint8_t> state(info.size(), 0);
    std::vector<std::size_t> depth(info.size(), 1);
    struct Frame {
      std::size_t node;
      std::vector<std::size_t> next;
      std::size_t at = 0;
    };
    std::string problem;
    std::size_t problem_at = 0;
    // Starting from each unseen node matters because a cycle need not be reachable from any other
    // container.
    for (std::size_t root = 0; root < info.size() && problem.empty(); ++root) {
      if (state[root]) continue;
      std::vector<Frame> path;
      path.push_back({root, children(root)});
      state[root] = 1;
      while (!path.empty() && problem.empty()) {
        Frame& f = path.back();
        // All children are done, so this node's depth is final and can be passed on to its parent.
        // The node number and depth are read before pop_back, which ends the life of f.
        if (f.at == f.next.size()) {
          state[f.node] = 2;
          const std::size_t d = depth[f.node];
          path.pop_back();
          if (!path.empty()) {
            std::size_t& pd = depth[path.back().node];
            pd = std::max(pd, d + 1);
            if (pd > MAX_PICKLE_DEPTH) {
              problem = "containers nested deeper than " + std::to_string(MAX_PICKLE_DEPTH) + " levels";
              problem_at = info[path.back().node]->changed_at;
            }
          }
          continue;
        }
        const std::size_t child = f.next[f.at++];
        if (state[child] == 1) {
          // The cycle closed with the latest change to one of its containers.
          problem = "a container contains itself";
          problem_at = info[child]->changed_at;
          for (const Frame& g : path) problem_at = std::max(problem_at, info[g.node]->changed_at);
        } else if (state[child] == 0) {
          state[child] = 1;
          // The push may move the frames, so f must not be used after it; the next round takes
          // path.back() afresh.
          path.push_back({child, children(child)});
        } else {
          // A shared container is not walked again: its finished depth is reused, so each node is
          // expanded once however many parents hold it.
          std::size_t& pd = depth[f.node];
          pd = std::max(pd, depth[child] + 1);
        }
      }
    }
    lists.clear();
    dicts.clear();
    if (!problem.empty()) fail_at(problem_at, problem);
  }

  // Empties every container made while reading, which frees them all even
  // where they refer to each other.
  void release_all() noexcept {
    std::vector<std::shared_ptr<Items>> lists;
    std::vector<std::shared_ptr<Entries>> dicts;
    // The strong references are collected first, so emptying one container cannot destroy another
    // that is still to be visited.
    for (const auto& [id, c] : containers_) {
      if (auto p = c.items.lock()) lists.push_back(std::move(p));
      if (auto q = c.entries.lock()) dicts.push_back(std::move(q));
    }
    // The swap leaves the shared vector empty before its old contents are destroyed with the
    // temporary, so values that lead back to this container find it already empty.
    for (auto& p : lists) Items().swap(*p);
    for (auto& q : dicts) Entries().swap(*q);
    containers_.clear();
  }

  [[noreturn]] void fail_at(std::size_t at, const std::string& what) const {
    throw PickleError("pickle stream: " + what + " (byte " + std::to_string(at) + ")");
  }
  // Names the opcode being executed and the byte where it starts, not the place inside its
  // argument where reading stopped.
  [[noreturn]] void fail(const std::string& what) const {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", op_);
    fail_at(op_pos_, "opcode " + std::string(hex) + ": " + what);
  }

  // The returned view points into the input, so callers copy what they keep.
  std::string_view take(std::size_t n) {
    // Compared with the bytes left rather than as pos_ + n, which could wrap around for a huge
    // 8-byte length. The subtraction cannot, since pos_ never passes the end.
    if (n > data_.size() - pos_) fail("truncated argument");
    std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // The least significant byte comes first: 0x34 0x12 gives 0x1234. At most 8 bytes fit, and the
  // callers keep to that.
  uint64_t le_unsigned(std::size_t n) {
    std::string_view s = take(n);
    uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(s[i])) << (8 * i);
    return v;
  }
  // The newline is consumed but not returned.
  std::string line() {
    const std::size_t end = data_.find('\n', pos_);
    if (end == std::string_view::npos) fail("unterminated text argument");
    std::string s(data_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return s;
  }

  PickleValue pop() {
    // Values below the latest mark are out of reach until that mark is taken. With three values on
    // the stack at MARK, a pop needs a fourth. This also keeps every mark at or below the stack
    // size, which pop_mark relies on.
    if (stack_.empty() || (!marks_.empty() && stack_.size() <= marks_.back())) fail("stack underflow");
    PickleValue v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }
  PickleValue& top() {
    if (stack_.empty() || (!marks_.empty() && stack_.size() <= marks_.back())) fail("stack underflow");
    return stack_.back();
  }
  // Takes everything above the latest mark, in the order it was pushed, and removes the mark.
  // Nothing above it gives an empty vector.
  std::vector<PickleValue> pop_mark() {
    if (marks_.empty()) fail("no MARK on the stack");
    const std::size_t m = marks_.back();
    marks_.pop_back();
    std::vector<PickleValue> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(m)),
                                   std::make_move_iterator(stack_.end()));
    stack_.resize(m);
    return items;
  }
  void push(PickleValue v) {
    // Counts pushes over the whole stream, memo reads and DUP included, not the current stack
    // height, so a short-lived value uses up the limit as well.
    if (++pushed_ > MAX_PICKLE_VALUES) fail("more than " + std::to_string(MAX_PICKLE_VALUES) + " values");
    track(v);
    stack_.push_back(std::move(v));
  }

  // Stores a copy and leaves the value on the stack. For a container the copy shares its content,
  // so a list memoized while empty is later read back with its items, which is also how a cycle
  // can arise.
  void memo_put(uint64_t key) { memo_[key] = top(); }
  void memo_get(uint64_t key) {
    auto it = memo_.find(key);
    if (it == memo_.end()) fail("memo entry " + std::to_string(key) + " is missing");
    push(it->second);
  }

  PickleValue tuple_of(std::vector<PickleValue> items) {
    PickleValue t = PickleValue::list(Kind::Tuple);
    *t.items = std::move(items);
    return t;
  }

  // Runs nothing itself: the reduce hook may supply a value for the class name and arguments, and
  // if it declines, an opaque object keeps both.
  void call(const PickleValue& callable, const PickleValue& args) {
    if (!callable.is(Kind::Global)) fail("call of " + callable.describe() + " (only class references can be called)");
    if (!args.is(Kind::Tuple)) fail("call arguments are " + args.describe() + ", not a tuple");
    if (hooks_.reduce) {
      if (auto built = hooks_.reduce(callable.text, args)) {
        push(std::move(*built));
        return;
      }
    }
    push(PickleValue::object(callable.text, *args.items));
  }

  // `flat` alternates keys and values. A repeated string or integer key takes the later value but
  // keeps its first place; keys of other kinds are appended without a comparison.
  void set_items(PickleValue& target, std::vector<PickleValue> flat) {
    if (!target.is(Kind::Dict)) fail("SETITEM(S) on " + target.describe());
    if (flat.size() % 2 != 0) fail("odd number of dict items");
    for (std::size_t i = 0; i < flat.size(); i += 2) {
      // Noted before the moves below, since a moved-from value no longer leads to its container.
      note_inside(target, flat[i]);
      note_inside(target, flat[i + 1]);
      const PickleValue& key = flat[i];
      bool replaced = false;
      if (key.is(Kind::String) || key.is(Kind::Int)) {
        for (auto& [k, v] : *target.entries) {
          if (k.kind == key.kind && k.text == key.text && k.integer == key.integer) {
            v = std::move(flat[i + 1]);
            replaced = true;
            break;
          }
        }
      }
      if (!replaced) target.entries->emplace_back(std::move(flat[i]), std::move(flat[i + 1]));
    }
  }

  // Returns true at STOP.
  bool step() {
    switch (op_) {
      case 0x80: {  // PROTO
        const uint64_t proto = le_unsigned(1);
        // The version only has to lie in 2 to 5; it does not change how later opcodes are read.
        if (proto < 2 || proto > 5) fail("unsupported protocol " + std::to_string(proto));
        return false;
      }
      case 0x95:  // FRAME: length of the next frame; frames are read in place
        take(8);
        return false;
      case '.':  // STOP
        return true;
      case '(':  // MARK
        marks_.push_back(stack_.size());
        return false;
      case '0':  // POP
        pop();
        return false;
      case '1':  // POP_MARK
        pop_mark();
        return false;
      case '2':  // DUP
        push(top());
        return false;
      case 'N':
        push(PickleValue::none());
        return false;
      case 0x88:
        push(PickleValue::from_bool(true));
        return false;
      case 0x89:
        push(PickleValue::from_bool(false));
        return false;
      case 'J':  // BININT
        // The cast through 32 bits restores the sign: FF FF FF FF becomes -1. The shorter K and M
        // forms are unsigned.
        push(PickleValue::from_int(static_cast<int32_t>(static_cast<uint32_t>(le_unsigned(4)))));
        return false;
      case 'K':
        push(PickleValue::from_int(static_cast<int64_t>(le_unsigned(1))));
        return false;
      case 'M':
        push(PickleValue::from_int(static_cast<int64_t>(le_unsigned(2))));
        return false;
      case 0x8a: {  // LONG1
        const std::size_t n = static_cast<std::size_t>(le_unsigned(1));
        if (n > 8) fail("integer wider than 64 bits");
        if (n == 0) {
          push(PickleValue::from_int(0));
          return false;
        }
        uint64_t v = le_unsigned(n);
        // The one byte FF has its top bit set and becomes -1, while FF 00 stays 255. A full 8
        // bytes need no extension, and the test for n < 8 avoids a shift by 64.
        if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t{0} << (8 * n);  // sign-extend
        push(PickleValue::from_int(static_cast<int64_t>(v)));
        return false;
      }
      case 'G': {  // BINFLOAT, big-endian IEEE double
        std::string_view s = take(8);
        uint64_t bits = 0;
        // The most significant byte comes first, unlike the integers, so le_unsigned cannot be
        // used: 3F F0 and six zero bytes give 1.0.
        for (char c : s) bits = (bits << 8) | static_cast<uint8_t>(c);
        push(PickleValue::from_float(std::bit_cast<double>(bits)));
        return false;
      }
      case 'X':
        push(PickleValue::from_string(std::string(take(le_unsigned(4)))));
        return false;
      case 0x8c:
        push(PickleValue::from_string(std::string(take(le_unsigned(1)))));
        return false;
      case 0x8d:
        push(PickleValue::from_string(std::string(take(le_unsigned(8)))));
        return false;
      // T and U give Kind::String just as the X forms do, so their values can match the same dict
      // keys; only B and C are kept apart as Kind::Bytes.
      case 'T':
        push(PickleValue::from_string(std::string(take(le_unsigned(4)))));
        return false;
      case 'U':
        push(PickleValue::from_string(std::string(take(le_unsigned(1)))));
        return false;
      case 'B':
        push(PickleValue::from_string(std::string(take(le_unsigned(4))), Kind::Bytes));
        return false;
      case 'C':
        push(PickleValue::from_string(std::string(take(le_unsigned(1))), Kind::Bytes));
        return false;
      case '}':
        push(PickleValue::dict());
        return false;
      case ']':
        push(PickleValue::list());
        return false;
      case ')':
        push(PickleValue::list(Kind::Tuple));
        return false;
      case 't':
        push(tuple_of(pop_mark()));
        return false;
      case 0x85: {
        PickleValue a = pop();
        push(tuple_of({std::move(a)}));
        return false;
      }
      case 0x86: {
        // The last value pushed comes off first, so the elements are popped from the back and put
        // together in their original order.
        PickleValue b = pop(), a = pop();
        push(tuple_of({std::move(a), std::move(b)}));
        return false;
      }
      case 0x87: {
        PickleValue c = pop(), b = pop(), a = pop();
        push(tuple_of({std::move(a), std::move(b), std::move(c)}));
        return false;
      }
      case 'a': {  // APPEND
        PickleValue v = pop();
        PickleValue& list = top();
        if (!list.is(Kind::List)) fail("APPEND to " + list.describe());
        // Noted while v still holds its container; the next line moves it away.
        note_inside(list, v);
        list.items->push_back(std::move(v));
        return false;
      }
      case 'e': {  // APPENDS
        std::vector<PickleValue> items = pop_mark();
        PickleValue& list = top();
        if (!list.is(Kind::List)) fail("APPENDS to " + list.describe());
        for (auto& v : items) {
          note_inside(list, v);
          list.items->push_back(std::move(v));
        }
        return false;
      }
      case 's': {  // SETITEM
        PickleValue v = pop(), k = pop();
        std::vector<PickleValue> flat;
        flat.push_back(std::move(k));
        flat.push_back(std::move(v));
        set_items(top(), std::move(flat));
        return false;
      }
      case 'u': {  // SETITEMS
        std::vector<PickleValue> flat = pop_mark();
        set_items(top(), std::move(flat));
        return false;
      }
      case 'c': {  // GLOBAL
        std::string module = line();
        std::string name = line();
        // Module and name are joined by one space, here and in STACK_GLOBAL, so the hooks see the
        // same text for either opcode.
        push(PickleValue::global(module + " " + name));
        return false;
      }
      case 0x93: {  // STACK_GLOBAL
        PickleValue name = pop(), module = pop();
        if (!name.is(Kind::String) || !module.is(Kind::String)) fail("STACK_GLOBAL needs two strings");
        push(PickleValue::global(module.text + " " + name.text));
        return false;
      }
      case 'R': {  // REDUCE
        PickleValue args = pop();
        PickleValue callable = pop();
        call(callable, args);
        return false;
      }
      case 0x81: {  // NEWOBJ
        PickleValue args = pop();
        PickleValue cls = pop();
        // Treated like REDUCE: the class is called with its argument tuple and goes through the
        // same hook.
        call(cls, args);
        return false;
      }
      case 'b': {  // BUILD: an opaque object's state, offered to the build hook
        PickleValue state = pop();
        // The object stays on the stack. Without a hook, or when the hook returns nothing, the
        // state is dropped and the object remains as it was.
        PickleValue& obj = top();
        if (!obj.is(Kind::Object)) fail("BUILD on " + obj.describe());
        if (hooks_.build) {
          if (auto built = hooks_.build(obj, state)) {
            // The new value replaces the old one in place without passing through push, so it has
            // to be registered here.
            track(*built);
            obj = std::move(*built);
          }
        }
        return false;
      }
      case 'Q': {  // BINPERSID
        PickleValue pid = pop();
        if (!hooks_.persistent_load) fail("persistent id without a loader");
        push(hooks_.persistent_load(pid));
        return false;
      }
      case 'q':
        memo_put(le_unsigned(1));
        return false;
      case 'r':
        memo_put(le_unsigned(4));
        return false;
      case 0x94:
        // The key is implied: the number of entries so far, so the first MEMOIZE in an empty memo
        // writes entry 0.
        memo_put(memo_.size());
        return false;  // MEMOIZE
      case 'h':
        memo_get(le_unsigned(1));
        return false;
      case 'j':
        memo_get(le_unsigned(4));
        return false;
      default:
        fail("unsupported opcode");
    }
  }

  // A view, not a copy: the caller's bytes must stay valid until run returns.
  std::string_view data_;
  const PickleHooks& hooks_;
  std::size_t pos_ = 0;
  std::size_t op_pos_ = 0;
  uint8_t op_ = 0;
  std::vector<PickleValue> stack_;
  // Stack heights at each open MARK, innermost last.
  std::vector<std::size_t> marks_;
  std::map<uint64_t, PickleValue> memo_;
  std::size_t pushed_ = 0;
  std::unordered_map<const void*, Container> containers_;
};

}  // namespace

PickleValue unpickle(std::string_view data, const PickleHooks& hooks) { return Unpickler(data, hooks).run(); }

// Lists are accepted as well as tuples, and an empty one gives an empty vector. `what` names the
// value in the error text.
std::vector<int64_t> int_tuple(const PickleValue& v, const char* what) {
  if (!(v.is(Kind::Tuple) || v.is(Kind::List))) throw PickleError(std::string(what) + " is not a tuple");
  std::vector<int64_t> out;
  for (const auto& item : *v.items) {
    if (!item.is(Kind::Int)) throw PickleError(std::string(what) + " holds a non-integer");
    out.push_back(item.integer);
  }
  return out;
}

}  // namespace quorlen::weights
