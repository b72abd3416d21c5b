/*
 * Carries out what a page asks of the native window: choosing a folder, saving a file, opening an
 * address. The page script posts a request, the host script passes it on, and
 * BridgeChannel::handle either runs it through Api::call or gathers a save from begin, chunk and
 * end messages. Pieces are decoded as they arrive and acknowledged, and the page waits for that
 * before it sends the next one. Failures are answered as results holding "error". Answers go back
 * as scripts given to run_, which the host script's functions turn into messages to the page.
 */
#include "bridge.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace quorlen::shell {

namespace {

// Every entry starts at -1 because 0 is a real value, that of 'A'. The index is cast to unsigned
// char so that it cannot be negative.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> BASE64_TABLE = make_table();

std::string system_error_text(const std::string& path, int err) {
  return "cannot write '" + path + "': " + std::strerror(err);
}

// Writes all of `bytes` to `fd`; false with errno set on failure.
bool write_all(int fd, std::string_view bytes) {
  // write may take fewer bytes than it was offered, so the loop goes on from `done` until nothing
  // is left. A call interrupted by a signal before it wrote anything is simply repeated.
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Goes into temporary file names together with the process id. Being atomic, it gives threads that
// save at the same moment different numbers.
std::atomic<unsigned> temp_counter{0};

}  // namespace

// ---------------------------------------------------------------- Base64

void Base64Decoder::feed(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      if (closed_) throw Base64Error("Excess padding after the end of the data");
      if (group_chars_ < 2) throw Base64Error("Incorrect padding");
      // For "TWE=" three data characters and one '=' make four, so the text is closed. For "TQ=="
      // the first '=' gives only three and the second closes it.
      if (group_chars_ + ++pads_ == 4) closed_ = true;
      continue;
    }
    const int v = BASE64_TABLE[c];
    if (v < 0) continue;  // not in the alphabet: skipped
    // Stands after the skip above, so a line break behind the padding is accepted while a further
    // alphabet character is an error.
    if (closed_) throw Base64Error("Excess data after padding");
    if (pads_ > 0) throw Base64Error("Incorrect padding");
    ++data_chars_;
    switch (group_chars_) {
      case 0:
        group_ = static_cast<uint32_t>(v);
        group_chars_ = 1;
        break;
      case 1:
        // Each character brings 6 bits, so the first of a group yields no byte and each of the
        // next three yields one. For "TWE=", values 19, 22 and 4, this gives 19<<2 | 22>>4 = 77
        // 'M' and keeps 22 & 15 = 6; the next case gives 6<<4 | 4>>2 = 97 'a'.
        out_.push_back(static_cast<char>((group_ << 2) | (static_cast<uint32_t>(v) >> 4)));
        group_ = static_cast<uint32_t>(v) & 0x0f;
        group_chars_ = 2;
        break;
      case 2:
        out_.push_back(static_cast<char>((group_ << 4) | (static_cast<uint32_t>(v) >> 2)));
        group_ = static_cast<uint32_t>(v) & 0x03;
        group_chars_ = 3;
        break;
      default:
        out_.push_back(static_cast<char>((group_ << 6) | static_cast<uint32_t>(v)));
        group_ = 0;
        group_chars_ = 0;
        break;
    }
  }
}

std::string Base64Decoder::finish() {
  if (!closed_) {
    // A single leftover character holds 6 bits, too few for a byte, and no padding could complete
    // it. The count in the message covers the pieces of all feeds so far.
    if (group_chars_ == 1)
      throw Base64Error("Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars_) +
                        ") cannot be 1 more than a multiple of 4");
    if (group_chars_ != 0 || pads_ != 0) throw Base64Error("Incorrect padding");
  }
  // The bytes are taken out before the decoder is reset, since the reset would discard them. When
  // a check above throws, the reset is not reached and the state stays as it was.
  std::string out = std::move(out_);
  *this = Base64Decoder{};
  return out;
}

std::string decode_base64(std::string_view text) {
  Base64Decoder decoder;
  decoder.feed(text);
  return decoder.finish();
}

// ---------------------------------------------------------------- files

void write_file_replacing(const std::string& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  if (path.empty()) throw std::runtime_error(system_error_text(path, ENOENT));
  fs::path target(path);
  std::error_code ec;
  // rename replaces a directory entry, so the link is resolved first; otherwise the new file would
  // take the place of the link and leave the file it points to unchanged.
  if (fs::is_symlink(target, ec)) {
    fs::path real = fs::canonical(target, ec);
    if (!ec) target = real;  // write through the link, as opening the path would
  }
  struct stat existing {};
  // Both the existence and the mode are noted now, because the mode is given to the new file
  // further down.
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) throw std::runtime_error(system_error_text(path, EISDIR));

  // The temporary file stands in the target's own folder because rename works only within one file
  // system. For "take.wav", process 4321 and a first save the name is ".take.wav.part-4321-1".
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".part-" +
                                                std::to_string(::getpid()) + "-" + std::to_string(++temp_counter));
  // O_EXCL makes the call fail on a name already in use, so another file is never opened by
  // mistake.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // No new file can be made beside it (e.g. a folder the user may not
    // create in, holding a file the user may write): write in place.
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error(system_error_text(path, errno));
    const bool ok = write_all(fd, bytes);
    // Kept before close, which may set errno itself and hide the reason the write failed.
    const int err = errno;
    if (::close(fd) != 0 && ok) throw std::runtime_error(system_error_text(path, errno));
    if (!ok) throw std::runtime_error(system_error_text(path, err));
    return;
  }
  bool ok = write_all(fd, bytes);
  int err = errno;
  // The new file got its mode from 0666 and the process's umask, so the old file's permission bits
  // are copied over; 07777 drops the file type bits. This comes before the rename, so the file
  // never appears under its final name with other permissions.
  if (ok && exists && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    ok = false;
    err = errno;
  }
  // close can report a write error that write itself did not, so the rename waits for its result.
  // An earlier error is kept as the one to report.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  // The target's entry has not been replaced at this point, so only the temporary file has to go.
  // The message uses `err`, since unlink may change errno.
  if (!ok) {
    ::unlink(temp.c_str());
    throw std::runtime_error(system_error_text(path, err));
  }
}

// An empty HOME counts as unset. The next choice is the user database's entry for the real user
// id, and "/" is the last resort, so the result is not empty unless that entry is.
std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// ---------------------------------------------------------------- Api

void Api::choose_folder(ResultCallback done) {
  // Without a window no dialog can be shown, and the page gets null, the same answer as for a
  // dialog closed without a choice.
  if (!host_.has_window()) {
    done(nullptr);
    return;
  }
  host_.folder_dialog([done = std::move(done)](std::vector<std::string> paths) {
    if (paths.empty() || paths.front().empty()) {
      done(nullptr);
    } else {
      done(paths.front());
    }
  });
}

// A decoding error is stored in the upload instead of being answered here, so a save in one piece
// and one in many pieces share the same path through save_upload and report errors alike.
void Api::save_wav(const std::string& filename, std::string_view base64_data,
                   const std::optional<std::string>& directory, ResultCallback done) {
  auto upload = std::make_shared<SaveUpload>();
  upload->filename = filename;
  upload->directory = directory;
  try {
    upload->decoder.feed(base64_data);
  } catch (const std::exception& e) {
    upload->error = e.what();
  }
  save_upload(std::move(upload), std::move(done));
}

// Expects an upload that has received all its data. The dialog's callback holds a share of it, so
// the decoded bytes live until the dialog has been answered, even when the caller has let go of
// them.
void Api::save_upload(std::shared_ptr<SaveUpload> upload, ResultCallback done) {
  if (!host_.has_window()) {
    done({{"error", "no window"}});
    return;
  }
  // A missing and an empty directory are treated alike: the dialog then starts in "Downloads"
  // under the home directory.
  const std::string start_folder = upload->directory && !upload->directory->empty()
                                       ? *upload->directory
                                       : (std::filesystem::path(home_directory()) / "Downloads").string();
  host_.save_dialog(start_folder, upload->filename,
                    [upload, done = std::move(done)](std::vector<std::string> paths) {
                      // Cancelling is checked before the stored error, so a user who cancels gets
                      // "cancelled" even when the data was bad.
                      if (paths.empty() || paths.front().empty()) {
                        done({{"cancelled", true}});
                        return;
                      }
                      const std::string path = paths.front();
                      try {
                        // A stored error ends the save before finish is called, so bytes decoded
                        // up to a bad character are not written. finish may throw as well, for a
                        // text that ends within a group, and that too happens before the chosen
                        // file is touched.
                        if (upload->error) throw std::runtime_error(*upload->error);
                        const std::string bytes = upload->decoder.finish();
                        write_file_replacing(path, bytes);
                        done({{"path", path}});
                      } catch (const std::exception& e) {
                        done({{"error", e.what()}});
                      }
                    });
}

// Answers null as soon as the host has been asked; the answer does not tell whether the address
// was opened.
void Api::open_url(const std::string& url, ResultCallback done) {
  host_.open_uri(url);
  done(nullptr);
}

namespace {

// Positional argument `i` as text: absent or null → nothing; other kinds throw.
std::optional<std::string> text_arg(const nlohmann::json& args, std::size_t i, const char* what) {
  // Arguments that are not a list count as absent, so a required one is then reported as missing,
  // not as having the wrong kind.
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return std::nullopt;
  if (!args[i].is_string()) throw std::invalid_argument(std::string(what) + " must be text");
  return args[i].get<std::string>();
}

// `op` serves only the error text, such as "save_wav() missing required argument 'filename'". An
// empty text passes, since only absent and null are refused.
std::string required_text_arg(const nlohmann::json& args, std::size_t i, const char* op, const char* what) {
  auto value = text_arg(args, i, what);
  if (!value) throw std::invalid_argument(std::string(op) + "() missing required argument '" + what + "'");
  return *value;
}

}  // namespace

// Arguments are read before `done` is moved on, so the handler below can still answer with it when
// one of them is missing or of the wrong kind.
void Api::call(const std::string& name, const nlohmann::json& args, ResultCallback done) {
  try {
    if (name == "choose_folder") {
      choose_folder(std::move(done));
    } else if (name == "save_wav") {
      const std::string filename = required_text_arg(args, 0, "save_wav", "filename");
      const std::string data = required_text_arg(args, 1, "save_wav", "base64_data");
      const auto directory = text_arg(args, 2, "directory");
      save_wav(filename, data, directory, std::move(done));
    } else if (name == "open_url") {
      const std::string url = required_text_arg(args, 0, "open_url", "url");
      open_url(url, std::move(done));
    } else {
      done({{"error", "unknown bridge operation '" + name + "'"}});
    }
  } catch (const std::invalid_argument& e) {
    done({{"error", e.what()}});
  }
}

// ---------------------------------------------------------------- channel

std::string BridgeChannel::settle_script(const std::string& id, const BridgeResult& result) {
  // Writes a value as JSON that can stand inside a script. Characters outside ASCII are escaped,
  // and bytes that are not valid UTF-8, which a file path may hold, are replaced where dump would
  // otherwise throw.
  const auto dump = [](const nlohmann::json& v) {
    return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  // For id "q1" and a saved path the text is
  // window.quorlenBridge&&window.quorlenBridge._settle("q1",{"path":"/a.wav"}). The part before &&
  // makes it do nothing in a document without the bridge.
  return "window.quorlenBridge&&window.quorlenBridge._settle(" + dump(id) + "," + dump(result) + ")";
}

std::string BridgeChannel::ack_script(const std::string& id) {
  return "window.quorlenBridge&&window.quorlenBridge._ack(" +
         nlohmann::json(id).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ")";
}

void BridgeChannel::handle(const nlohmann::json& message, std::string_view data) {
  // Without a text id there is nothing to address an answer to, so the message is dropped
  // silently.
  if (!message.is_object() || !message.contains("id") || !message["id"].is_string()) return;
  const std::string id = message["id"].get<std::string>();
  // Only a text names an operation; anything else is answered as unknown.
  const std::string op = message.contains("op") && message["op"].is_string() ? message["op"].get<std::string>() : "";
  // Holds its own copies of run_ and the id, so a dialog may answer long after this call has
  // returned and the message is gone.
  auto settle = [run = run_, id](BridgeResult result) { run(settle_script(id, result)); };

  if (op == "call") {
    const std::string name = message.contains("name") && message["name"].is_string() ? message["name"].get<std::string>() : "";
    const nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::array();
    api_.call(name, args, settle);
  } else if (op == "begin") {
    // Opens a save under the message's id. The data is not among the arguments, so the directory
    // stands at index 1 here and at index 2 in a save_wav call.
    auto upload = std::make_shared<SaveUpload>();
    const nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::array();
    try {
      upload->filename = required_text_arg(args, 0, "save_wav", "filename");
      upload->directory = text_arg(args, 1, "directory");
    } catch (const std::invalid_argument& e) {
      // A bad argument is only noted. The upload is still stored and acknowledged, so the page
      // goes on in its usual order and learns of the error at the end.
      upload->error = e.what();
    }
    // The page sets "invalid" when the data it was given is neither text nor binary. An argument
    // error found above takes precedence.
    if (message.contains("invalid") && message["invalid"].is_string() && !upload->error)
      upload->error = message["invalid"].get<std::string>();
    uploads_[id] = std::move(upload);
    run_(ack_script(id));
  } else if (op == "chunk") {
    auto it = uploads_.find(id);
    if (it == uploads_.end()) {
      // Settling also releases the page from its wait for an acknowledgement, with the answer to
      // stop, so it sends no further pieces.
      settle({{"error", "unknown save request"}});
      return;
    }
    SaveUpload& upload = *it->second;
    if (!upload.error) {
      try {
        // Pieces must arrive in order, and padding may stand only in the last. The page cuts
        // binary data every 3 * 1024 * 1024 bytes, a multiple of 3, so each full slice encodes
        // without '='; padding in an earlier piece would close the decoder and make the next one
        // an error.
        upload.decoder.feed(data);
      } catch (const std::exception& e) {
        upload.error = e.what();
      }
    }
    // Sent after a failed piece too, because the page waits for it before it goes on to the next
    // piece and finally to "end".
    run_(ack_script(id));
  } else if (op == "end") {
    auto it = uploads_.find(id);
    if (it == uploads_.end()) {
      settle({{"error", "unknown save request"}});
      return;
    }
    // Taken out of the map before the dialog opens, so a later reset or abort does not reach this
    // save and a second "end" with the same id is answered as unknown.
    std::shared_ptr<SaveUpload> upload = std::move(it->second);
    uploads_.erase(it);
    // An error without a file name is answered at once, since there is no name to offer in a
    // dialog. With a name the dialog opens first, and the error follows once a path is chosen.
    if (upload->error && upload->filename.empty()) {
      settle({{"error", *upload->error}});
      return;
    }
    api_.save_upload(std::move(upload), settle);
  } else if (op == "abort") {
    // Gets no answer: the page sends it after dropping its own entry for the id. An unknown id is
    // harmless, as erase then removes nothing.
    uploads_.erase(id);
  } else {
    settle({{"error", "unknown bridge message '" + op + "'"}});
  }
}

// Drops the saves that have not reached "end", together with their decoded bytes. One already
// handed to a dialog is kept alive by that dialog's callback.
void BridgeChannel::reset() { uploads_.clear(); }

const char* const BRIDGE_HANDLER_NAME = "quorlen";
const char* const BRIDGE_WORLD_NAME = "quorlen-bridge";

// Runs at document start in the top frame of every page of the window, in
// the page's own script world. It has no handle on the native side: it
// posts its messages to its own window, where the host script picks them up.
const char* const BRIDGE_SCRIPT = R"JS(
(function () {
  'use strict';
  if (window.quorlenBridge) return;
  const TAG = 'quorlen-bridge';
  const pending = new Map();   // id -> {resolve, reject}
  const acks = new Map();      // id -> resolve(continue?)
  let counter = 0;
  const CHUNK_CHARS = 4 * 1024 * 1024;        // Base64 characters per message (multiple of 4)
  const BLOB_SLICE_BYTES = 3 * 1024 * 1024;   // bytes encoded per message (multiple of 3)

  function newId() {
    counter += 1;
    return 'q' + Date.now().toString(36) + '-' + counter + '-' + Math.random().toString(36).slice(2);
  }
  function post(message) { window.postMessage({[TAG]: 'call', message: message}, '*'); }
  function expect(id) {
    return new Promise((resolve, reject) => pending.set(id, {resolve, reject}));
  }
  function nextAck(id) {
    return new Promise((resolve) => acks.set(id, resolve));
  }
  function settle(id, value) {
    const ack = acks.get(id);
    if (ack) { acks.delete(id); ack(false); }
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    entry.resolve(value);
  }
  function acknowledge(id) {
    const ack = acks.get(id);
    if (ack) { acks.delete(id); ack(true); }
  }
  // Answers come from the host script of this very window; whatever another
  // frame posts here is not an answer.
  window.addEventListener('message', (event) => {
    if (event.source !== window) return;
    const d = event.data;
    if (!d || typeof d !== 'object') return;
    if (d[TAG] === 'settle') settle(d.id, d.value);
    else if (d[TAG] === 'ack') acknowledge(d.id);
  });
  function sliceToBase64(blob) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => {
        const text = String(reader.result);
        resolve(text.slice(text.indexOf(',') + 1));
      };
      reader.onerror = () => reject(reader.error || new Error('cannot read the data'));
      reader.readAsDataURL(blob);
    });
  }

  function simpleCall(name, args) {
    const id = newId();
    const result = expect(id);
    try {
      post({id: id, op: 'call', name: String(name), args: args});
    } catch (e) {
      pending.delete(id);
      return Promise.reject(e);
    }
    return result;
  }

  async function saveWav(filename, data, directory, options) {
    const onProgress = options && typeof options.onProgress === 'function' ? options.onProgress : null;
    const id = newId();
    const result = expect(id);
    let blob = null;
    let invalid = null;
    if (typeof data === 'string') {
      // sent as it is
    } else if (data instanceof Blob) {
      blob = data;
    } else if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) {
      blob = new Blob([data]);
    } else {
      invalid = 'base64_data must be text';
    }
    try {
      const begin = {id: id, op: 'begin', args: [filename, directory === undefined ? null : directory]};
      if (invalid) begin.invalid = invalid;
      let ack = nextAck(id);
      post(begin);
      if (!(await ack)) return result;
      if (!invalid) {
        const total = blob ? blob.size : data.length;
        const step = blob ? BLOB_SLICE_BYTES : CHUNK_CHARS;
        for (let offset = 0; offset < total; offset += step) {
          const piece = blob ? await sliceToBase64(blob.slice(offset, offset + step))
                             : data.slice(offset, offset + step);
          ack = nextAck(id);
          post({id: id, op: 'chunk', data: piece});
          if (!(await ack)) return result;
          if (onProgress) onProgress(Math.min(offset + step, total), total);
        }
      }
      post({id: id, op: 'end'});
    } catch (e) {
      pending.delete(id);
      acks.delete(id);
      try { post({id: id, op: 'abort'}); } catch (ignored) {}
      throw e;
    }
    return result;
  }

  const bridge = {
    call(name, ...args) {
      if (name === 'save_wav') return saveWav(args[0], args[1], args[2]);
      return simpleCall(name, args);
    },
    chooseFolder() { return simpleCall('choose_folder', []); },
    saveWav(filename, data, directory, options) { return saveWav(filename, data, directory, options); },
    openUrl(url) { return simpleCall('open_url', [url]); },
  };
  Object.defineProperty(window, 'quorlenBridge', {value: Object.freeze(bridge), writable: false, configurable: false});
})();
)JS";

// Runs at document start in the top frame only, in the bridge's own script
// world, the one world that holds the message handler: no script of a page,
// and nothing in any inner frame, can reach the handler. It passes on what
// the page script of this same window posts, and carries the answers back.
const char* const BRIDGE_HOST_SCRIPT = R"JS(
(function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quorlen;
  if (!channel || window.quorlenBridge) return;
  const TAG = 'quorlen-bridge';
  window.addEventListener('message', (event) => {
    if (event.source !== window) return;  // another frame's window: refused
    const d = event.data;
    if (!d || typeof d !== 'object' || d[TAG] !== 'call' || !d.message || typeof d.message !== 'object') return;
    // The document's own address, as this world sees it (no page script can
    // change it), goes with every message.
    channel.postMessage(Object.assign({}, d.message, {page: String(location.href)}));
  });
  function answer(kind, id, value) { window.postMessage({[TAG]: kind, id: id, value: value}, '*'); }
  window.quorlenBridge = Object.freeze({
    _settle(id, value) { answer('settle', id, value); },
    _ack(id) { answer('ack', id); },
  });
})();
)JS";

}  // namespace quorlen::shell
