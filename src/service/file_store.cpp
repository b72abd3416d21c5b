/*
 * Keeps uploads under random ids so that later requests can name a file instead of sending it
 * again. store_file() checks an upload and hands it to the store with its directory;
 * with_stored_files() wraps a handler and turns id fields into ordinary entries of request.files.
 * One mutex guards the map, the limits and the stop flag, shared between request threads and the
 * expiry thread. Entries leave by age, by capacity or by a full clear, and in each case their
 * files are deleted after the mutex is released, so slow disk work does not hold up other
 * requests.
 */
#include "service/file_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/audio/decode.h"
#include "service/app_token.h"

namespace quorlen::service {

namespace {

using Clock = std::chrono::steady_clock;

// Two digits per byte, high half first (0x3f gives "3f"), make the 32 lowercase characters that
// is_file_id() accepts.
std::string new_file_id() {
  unsigned char bytes[16];
  secure_random_bytes(bytes, sizeof bytes);
  static const char* HEX = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back(HEX[b >> 4]);
    id.push_back(HEX[b & 0xF]);
  }
  return id;
}

// Copies the file at `source` into the new descriptor `out` (closed here).
void copy_into(const std::string& source, int out, const std::string& out_path) {
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(out);
    throw std::runtime_error("cannot read '" + source + "': " + std::strerror(err));
  }
  std::vector<char> buffer(1 << 20);
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) err = errno;
      break;
    }
    // A write may take fewer bytes than asked, so the rest is offered again from `done`.
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        err = errno;
      else
        done += w;
    }
    if (err != 0) break;
  }
  ::close(in);
  // Closing can report a write error that came late; it is kept only when no earlier error
  // explains the failure.
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) throw std::runtime_error("cannot copy '" + source + "' to '" + out_path + "': " + std::strerror(err));
}

}  // namespace

std::string invalid_file_id_message(const std::string& field) { return "Invalid " + field; }
std::string unknown_file_id_message(const std::string& field) { return "Unknown or expired " + field; }

bool is_file_id(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TempFile link_or_copy(const std::string& source, const TempDir& dir, const std::string& name) {
  const std::string path = dir.path_of(name);
  // link() never follows a link planted at the new name: it fails on
  // anything already there, like an exclusive create.
  if (::link(source.c_str(), path.c_str()) == 0) return TempFile(path);
  // These errors mean that a hard link cannot be made here, for instance across file systems, and
  // a copy still can. Others, such as a name already taken, are thrown.
  if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP)
    throw std::runtime_error("cannot link '" + source + "' to '" + path + "': " + std::strerror(errno));
  std::string made;
  const int out = dir.open_file(name, made);
  // Takes ownership before the copy starts, so a copy that throws does not leave its partial file
  // without an owner.
  TempFile owner(made);
  copy_into(source, out, made);
  return owner;
}

// The lock is released before the join, because the expiry thread needs it to see stopping_ and
// leave its loop.
FileStore::~FileStore() {
  std::map<std::string, Entry> gone;
  {
    std::lock_guard<std::mutex> lock(FILES_LOCK);
    stopping_ = true;
    gone.swap(FILES);
  }
  changed_.notify_all();
  if (expiry_.joinable()) expiry_.join();
}

std::string FileStore::add(TempDir dir, UploadedFile upload) {
  auto stored = std::make_shared<StoredFile>(StoredFile{std::move(dir), std::move(upload)});
  std::string id = new_file_id();
  std::vector<Entry> evicted;
  {
    std::lock_guard<std::mutex> lock(FILES_LOCK);
    // Makes room before inserting: with a capacity of 3 and 3 files held, the least recently used
    // one goes. The search is linear over the map.
    while (!FILES.empty() && FILES.size() >= capacity_) {
      auto oldest = FILES.begin();
      for (auto it = FILES.begin(); it != FILES.end(); ++it)
        if (it->second.last_use < oldest->second.last_use) oldest = it;
      evicted.push_back(std::move(oldest->second));
      FILES.erase(oldest);
    }
    FILES[id] = Entry{std::move(stored), Clock::now()};
    // The thread starts with the first file, and under the lock, so two simultaneous calls cannot
    // both start it.
    if (!expiry_.joinable()) expiry_ = std::thread([this] { expire_loop(); });
  }
  changed_.notify_all();
  return id;  // `evicted` goes here, its files removed outside the lock
}

// The caller shares ownership, so the file stays on disk while the pointer is held, even if the
// entry is evicted meanwhile.
std::shared_ptr<const StoredFile> FileStore::find(const std::string& id) {
  std::lock_guard<std::mutex> lock(FILES_LOCK);
  auto it = FILES.find(id);
  if (it == FILES.end()) return nullptr;
  it->second.last_use = Clock::now();
  return it->second.stored;
}

void FileStore::touch(const std::string& id) {
  std::lock_guard<std::mutex> lock(FILES_LOCK);
  if (auto it = FILES.find(id); it != FILES.end()) it->second.last_use = Clock::now();
}

void FileStore::remove_all() noexcept {
  // Declared outside the try block, so the entries are destroyed after the lock is gone.
  std::map<std::string, Entry> gone;
  try {
    std::lock_guard<std::mutex> lock(FILES_LOCK);
    gone.swap(FILES);
  } catch (...) {
  }
}

std::size_t FileStore::size() {
  std::lock_guard<std::mutex> lock(FILES_LOCK);
  return FILES.size();
}

void FileStore::set_limits(std::chrono::milliseconds lifetime, std::size_t capacity) {
  {
    std::lock_guard<std::mutex> lock(FILES_LOCK);
    lifetime_ = lifetime;
    capacity_ = capacity < 1 ? 1 : capacity;
  }
  // Wakes the expiry thread, whose current wait was computed from the old lifetime.
  changed_.notify_all();
}

// Each pass removes what is due and finds the earliest remaining deadline to sleep until. A use
// during the sleep only moves last_use, so the thread may wake early, find nothing due and sleep
// again.
void FileStore::expire_loop() {
  std::unique_lock<std::mutex> lock(FILES_LOCK);
  while (!stopping_) {
    const auto now = Clock::now();
    std::vector<Entry> expired;
    auto next = Clock::time_point::max();
    for (auto it = FILES.begin(); it != FILES.end();) {
      const auto due = it->second.last_use + lifetime_;
      if (due <= now) {
        expired.push_back(std::move(it->second));
        it = FILES.erase(it);
      } else {
        if (due < next) next = due;
        ++it;
      }
    }
    if (!expired.empty()) {
      lock.unlock();
      expired.clear();  // the files go here, outside the lock
      lock.lock();
      // The map and the stop flag may have changed while the lock was released, so `next` is stale
      // and the pass starts over.
      continue;
    }
    if (next == Clock::time_point::max())
      changed_.wait(lock);
    else
      changed_.wait_until(lock, next);
  }
}

Response store_file(FileStore& store, Request& request) {
  auto upload = request.files.find("file");
  if (upload == request.files.end()) return Response::error(400, "No file provided");
  return guarded("Error storing upload", [&] {
    // Refused here rather than at each later use: a list naming other
    // files, or a recording beyond the limits, is never kept.
    check_media_file(upload->second.file.path());
    // The stored directory outlives this request, so other uploads in it are deleted before it is
    // handed over.
    for (auto& [name, other] : request.files)
      if (name != "file") other.file.remove();
    // Read now, because the upload is moved away on the next line.
    const std::uintmax_t size = upload->second.size;
    const std::string id = store.add(std::move(request.temp_dir), std::move(upload->second));
    return Response::json(201, nlohmann::json{{"file_id", id}, {"size", size}});
  });
}

// The returned handler refers to `store` and does not own it, so the store must outlive the
// handler.
Handler with_stored_files(FileStore& store, std::vector<std::string> fields, UploadSuffix suffix, Handler handler) {
  return [&store, fields = std::move(fields), suffix = std::move(suffix),
          handler = std::move(handler)](Request& request) -> Response {
    std::vector<std::string> used;
    for (const std::string& name : fields) {
      const std::string id_field = name + "_id";
      const std::optional<std::string> id = request.field(id_field);
      if (!id) continue;
      if (request.files.count(name))
        return Response::error(400, "Send either the file " + name + " or " + id_field + ", not both");
      // Malformed ids get 400 before any lookup; well-formed ids that are no longer held get 404.
      if (!is_file_id(*id)) return Response::error(400, invalid_file_id_message(id_field));
      const std::shared_ptr<const StoredFile> stored = store.find(*id);
      if (!stored) return Response::error(404, unknown_file_id_message(id_field));
      if (request.temp_dir.empty()) request.temp_dir = TempDir::create();
      UploadedFile file;
      file.filename = stored->upload.filename;
      file.content_type = stored->upload.content_type;
      file.size = stored->upload.size;
      const std::string ending = suffix ? suffix(name, file.filename) : std::string(".wav");
      // The request gets its own name for the file, so removing that name leaves the stored one in
      // place. A hard link shares its contents, however: a handler that wrote into the file would
      // change the stored upload too.
      file.file = link_or_copy(stored->upload.file.path(), request.temp_dir, "stored-" + name + ending);
      request.files.emplace(name, std::move(file));
      used.push_back(*id);
    }
    Response answer = handler(request);
    // The end of a long request counts as a use too.
    for (const std::string& id : used) store.touch(id);
    return answer;
  };
}

}  // namespace quorlen::service
