// Uploads the service keeps for later requests: POST /api/files stores a
// file once and answers its id; any endpoint then names it by that id
// (`file_id`, `video_id`, `audio_id`) instead of sending the bytes again.
//
// Each stored file keeps the private directory (0700) its upload was
// streamed into, and the file in it (0600, made exclusively). The id is 32
// lower-case hex digits from the OS's secure random source; it is only ever
// a key of the table, never part of a path.
//
// A file expires `lifetime` after its last use (storing it, or a request
// that names it) and goes with its directory; when more than `capacity`
// files are held, the least recently used goes first. A request never works
// on the stored file itself: it gets a hard link (a copy where the file
// system has none) in its own private directory, which it may remove or
// hand to a job like an upload of its own. So a job whose file expires
// meanwhile keeps its input, and nothing a request does reaches the stored
// file.
//
// Locking contract: `FILES_LOCK` guards `FILES` and nothing else. It is
// never held with another lock (JOBS_LOCK included), never during file
// input or output: entries leave the table under the lock and their files
// are removed after it is released. Every member function may be called
// from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/http_types.h"
#include "service/temp_file.h"

namespace quorlen::service {

// How long a stored file is kept after its last use.
constexpr std::chrono::minutes STORED_FILE_LIFETIME{30};
// Most files kept at once.
constexpr std::size_t MAX_STORED_FILES = 64;

// The error texts of a file id that cannot be used, for the form field
// `field` ("file_id", "video_id", ...).
std::string invalid_file_id_message(const std::string& field);  // 400: not an id at all
std::string unknown_file_id_message(const std::string& field);  // 404: never stored, or expired

// True for exactly 32 lower-case hex digits.
bool is_file_id(const std::string& text);

// Makes a file named `name` in `dir` that is the file at `source`: a hard
// link, or a copy (created exclusively, 0600) when the two lie on file
// systems that cannot link. Throws std::runtime_error when neither works.
TempFile link_or_copy(const std::string& source, const TempDir& dir, const std::string& name);

// One stored upload. Not changed once stored, so a holder reads it without
// the lock; its file and directory go when the last holder lets it go.
struct StoredFile {
  TempDir dir;          // the upload's private directory
  UploadedFile upload;  // its file, inside `dir`
};

class FileStore {
 public:
  FileStore() = default;
  ~FileStore();  // stops the expiry thread and removes every stored file
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // Takes the upload and the private directory it lies in; returns its new
  // id. Evicts the least recently used file when the table is full.
  std::string add(TempDir dir, UploadedFile upload);

  // The stored file of `id`, its last use now; null when the id is unknown
  // or expired. Holding it keeps the file on disk (link it, then let go).
  std::shared_ptr<const StoredFile> find(const std::string& id);
  // Marks the last use of `id` as now (unknown ids are ignored).
  void touch(const std::string& id);

  // Removes every stored file now (the stop of the process).
  void remove_all() noexcept;
  std::size_t size();

  // For tests: the lifetime and the capacity (any time; applies at once).
  void set_limits(std::chrono::milliseconds lifetime, std::size_t capacity);

 private:
  struct Entry {
    std::shared_ptr<const StoredFile> stored;
    std::chrono::steady_clock::time_point last_use;
  };
  void expire_loop();

  std::mutex FILES_LOCK;
  std::condition_variable changed_;                            // with FILES_LOCK: a new entry, new limits, or the stop
  std::map<std::string, Entry> FILES;                          // guarded by FILES_LOCK
  bool stopping_ = false;                                      // guarded by FILES_LOCK
  std::chrono::milliseconds lifetime_ = STORED_FILE_LIFETIME;  // guarded by FILES_LOCK
  std::size_t capacity_ = MAX_STORED_FILES;                    // guarded by FILES_LOCK
  std::thread expiry_;                                         // started by the first add (under FILES_LOCK)
};

// POST /api/files: stores the form's file field `file` (which must be an
// accepted media file within the limits, else 400 or 413) and answers
// 201 {"file_id": id, "size": bytes}; 400 "No file provided" without it.
Response store_file(FileStore& store, Request& request);

// Wraps the handler of a route that takes the file fields `fields`: a text
// field `<name>_id` stands for the file field `<name>`, which the handler
// then finds in Request::files as if it had been uploaded with the request
// (its stored name ending chosen by `suffix`, as for an upload). Answers 400
// for an id that is not one, or for a field sent both ways; 404 for an
// unknown or expired id.
Handler with_stored_files(FileStore& store, std::vector<std::string> fields, UploadSuffix suffix, Handler handler);

}  // namespace quorlen::service
