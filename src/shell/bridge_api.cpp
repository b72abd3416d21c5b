/*
 * Turns named page requests into folder dialogs, file saves and browser launches on the
 * NativeHost. Both kinds of save, whether their Base64 came whole or in pieces, become a
 * SaveUpload and meet in save_upload(), which either writes straight into a chosen folder or opens
 * a save dialog first. choose_folder() fills the set that save_into_folder() checks, so a folder
 * save works only after a folder dialog has answered with that path. Decoding failures become an
 * error answer when the upload is saved.
 */
#include "shell/bridge_api.h"

#include <filesystem>
#include <stdexcept>

#include "engine/base/home_directory.h"
#include "shell/atomic_write.h"

namespace quorlen::shell {

std::optional<std::string> text_arg(const nlohmann::json& args, std::size_t i, const char* what) {
  // A missing index and a null are the same to callers: with args ["a.wav", null], index 1 and
  // index 5 both give nothing, while index 0 gives a.wav.
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return std::nullopt;
  if (!args[i].is_string()) throw std::invalid_argument(std::string(what) + " must be text");
  return args[i].get<std::string>();
}

std::string required_text_arg(const nlohmann::json& args, std::size_t i, const char* op, const char* what) {
  auto value = text_arg(args, i, what);
  if (!value) throw std::invalid_argument(std::string(op) + "() missing required argument '" + what + "'");
  return *value;
}

void Api::choose_folder(ResultCallback done) {
  if (!host_.has_window()) {
    done(nullptr);
    return;
  }
  // The callback holds the shared set and the generation of this moment instead of `this`, because
  // the dialog may answer after the Api is gone.
  host_.folder_dialog(
      [done = std::move(done), chosen = chosen_, generation = chosen_->generation](std::vector<std::string> paths) {
        if (paths.empty() || paths.front().empty()) {
          done(nullptr);
        } else {
          // If the dialog opened at generation 0 and forget_chosen_folders() has since made it 1,
          // the path is still answered but not recorded, so a later folder save into it is
          // refused.
          if (chosen->generation == generation) chosen->paths.insert(paths.front());
          done(paths.front());
        }
      });
}

void Api::forget_chosen_folders() {
  chosen_->paths.clear();
  ++chosen_->generation;
}

namespace {

// An upload whose Base64 text came in one piece.
std::shared_ptr<SaveUpload> whole_upload(const std::string& filename, std::string_view base64_data,
                                         const std::optional<std::string>& directory, bool into_folder) {
  auto upload = std::make_shared<SaveUpload>();
  upload->filename = filename;
  upload->directory = directory;
  upload->into_folder = into_folder;
  try {
    upload->decoder.feed(base64_data);
  } catch (const std::exception& e) {
    // Kept rather than thrown, so that save_wav can still let the user cancel before the failure
    // is answered.
    upload->error = e.what();
  }
  return upload;
}

}  // namespace

void Api::save_wav(const std::string& filename, std::string_view base64_data,
                   const std::optional<std::string>& directory, ResultCallback done) {
  save_upload(whole_upload(filename, base64_data, directory, false), std::move(done));
}

void Api::save_to_folder(const std::string& filename, std::string_view base64_data, const std::string& folder,
                         ResultCallback done) {
  save_upload(whole_upload(filename, base64_data, folder, true), std::move(done));
}

void Api::save_into_folder(SaveUpload& upload, const ResultCallback& done) {
  const std::string folder = upload.directory.value_or("");
  // The text must match exactly what the dialog gave: after choosing /a/b, the folder /a/b/ is
  // refused. A missing folder becomes empty text, which choose_folder() never records.
  if (!chosen_->paths.contains(folder)) {
    done({{"error", "the folder '" + folder + "' was not chosen in the folder dialog"}});
    return;
  }
  try {
    if (upload.error) throw std::runtime_error(*upload.error);
    done({{"path", write_new_file(folder, upload.filename, upload.decoder.finish())}});
  } catch (const std::exception& e) {
    done({{"error", e.what()}});
  }
}

void Api::save_upload(const std::shared_ptr<SaveUpload>& upload, ResultCallback done) {
  // Tested before the window, since a folder save needs no dialog and works without one.
  if (upload->into_folder) {
    save_into_folder(*upload, done);
    return;
  }
  if (!host_.has_window()) {
    done({{"error", "no window"}});
    return;
  }
  const std::string start_folder = upload->directory && !upload->directory->empty()
                                       ? *upload->directory
                                       : (std::filesystem::path(home_directory()) / "Downloads").string();
  host_.save_dialog(start_folder, upload->filename, [upload, done = std::move(done)](std::vector<std::string> paths) {
    if (paths.empty() || paths.front().empty()) {
      done({{"cancelled", true}});
      return;
    }
    const std::string path = paths.front();
    try {
      if (upload->error) throw std::runtime_error(*upload->error);
      // Decoded in full before the chosen file is touched, so a decoding failure leaves an
      // existing file as it was.
      const std::string bytes = upload->decoder.finish();
      write_file_replacing(path, bytes);
      done({{"path", path}});
    } catch (const std::exception& e) {
      done({{"error", e.what()}});
    }
  });
}

void Api::open_url(const std::string& url, const ResultCallback& done) {
  host_.open_uri(url);
  done(nullptr);
}

void Api::call(const std::string& name, const nlohmann::json& args, ResultCallback done) {
  try {
    if (name == "choose_folder") {
      choose_folder(std::move(done));
    } else if (name == "save_wav") {
      // Arguments are read before `done` is moved on, so the catch below still has a callback to
      // answer a missing or non-text one.
      const std::string filename = required_text_arg(args, 0, "save_wav", "filename");
      const std::string data = required_text_arg(args, 1, "save_wav", "base64_data");
      const auto directory = text_arg(args, 2, "directory");
      save_wav(filename, data, directory, std::move(done));
    } else if (name == "save_to_folder") {
      const std::string filename = required_text_arg(args, 0, "save_to_folder", "filename");
      const std::string data = required_text_arg(args, 1, "save_to_folder", "base64_data");
      const std::string folder = required_text_arg(args, 2, "save_to_folder", "folder");
      save_to_folder(filename, data, folder, std::move(done));
    } else if (name == "open_url") {
      const std::string url = required_text_arg(args, 0, "open_url", "url");
      open_url(url, done);
    } else {
      done({{"error", "unknown bridge operation '" + name + "'"}});
    }
  } catch (const std::invalid_argument& e) {
    done({{"error", e.what()}});
  }
}

}  // namespace quorlen::shell
