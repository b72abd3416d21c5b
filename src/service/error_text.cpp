/*
 * Turns exceptions into the short texts an answer may carry. public_message() picks the treatment
 * by the exception's dynamic type: a cancellation passes unchanged, a child process failure is
 * rebuilt from its program name and exit status, and other texts lose their paths before being
 * cut. unreadable_upload_text() instead composes a sentence from the form field and the kind of
 * problem.
 */
#include "service/error_text.h"

#include <filesystem>
#include <regex>
#include <system_error>

#include "engine/base/job_context.h"
#include "engine/base/process_runner.h"

namespace fs = std::filesystem;

namespace quorlen::service {
namespace {

constexpr std::size_t MAX_MESSAGE_BYTES = 300;

// "Command 'prog arg...' returned non-zero exit status N." and "Command
// '...' died with signal N." as process_runner writes them.
std::string process_message(const ProcessError& error) {
  std::string text = error.what();
  const std::string lead = "Command '";
  if (text.rfind(lead, 0) != 0) return text;  // could not be started: names the program only
  // The program ends at the first space or closing quote: "Command '/usr/bin/ffmpeg -i a.wav'
  // returned..." yields "/usr/bin/ffmpeg", and the next step keeps "ffmpeg".
  const std::size_t end = text.find_first_of(" '", lead.size());
  std::string program = text.substr(lead.size(), end == std::string::npos ? std::string::npos : end - lead.size());
  program = fs::path(program).filename().string();
  if (error.exit_status > 0) return program + " failed with exit status " + std::to_string(error.exit_status);
  // A negative status holds the signal number, so -9 is reported as signal 9.
  if (error.exit_status < 0) return program + " was stopped by signal " + std::to_string(-error.exit_status);
  return program + " failed";
}

// Cuts a text to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[n] is the first byte to be dropped. If it continues a sequence, the cut moves back to
  // that sequence's first byte: a two-byte letter at 299 and 300 moves it from 300 to 299, and the
  // letter is dropped whole.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text + "…";
}

std::string without_paths(std::string text) {
  // The first group runs to the last slash within the quotes, so '/srv/a/b.wav' becomes 'b.wav'.
  static const std::regex QUOTED_PATH("'(/[^']*/)([^'/]*)'");
  text = std::regex_replace(text, QUOTED_PATH, "'$2'");
  std::error_code ec;
  const std::string root = fs::temp_directory_path(ec).string();
  if (!ec && !root.empty()) {
    // The root is escaped before it joins the pattern, so that a dot in it matches only a dot.
    // Under /tmp, "/tmp/quorlen-aB3xY9/in.wav" becomes "in.wav", even without quotes.
    const std::regex PRIVATE_DIR(std::regex_replace(root, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                 "/quorlen-[A-Za-z0-9]{6}/");
    text = std::regex_replace(text, PRIVATE_DIR, "");
  }
  return text;
}

}  // namespace

std::string public_message(const std::exception& error) {
  if (dynamic_cast<const OperationCancelled*>(&error)) return error.what();
  if (const auto* process = dynamic_cast<const ProcessError*>(&error))
    return cut(process_message(*process), MAX_MESSAGE_BYTES);
  // Paths go before the cut, since a cut could remove the closing quote that the path pattern
  // needs.
  return cut(without_paths(error.what()), MAX_MESSAGE_BYTES);
}

std::string unreadable_upload_text(const UnreadableMedia& error, const std::string& field) {
  using Problem = UnreadableMedia::Problem;
  const char* subject = field == "video"   ? "Видеофайл не удалось прочитать"
                        : field == "audio" ? "Звуковой файл не удалось прочитать"
                                           : "Файл не удалось прочитать как аудио или видео";
  const char* problem = "";
  switch (error.problem) {
    case Problem::empty:
      problem = "он пуст";
      break;
    case Problem::not_media:
      problem = "это не аудио- или видеофайл, либо он повреждён";
      break;
    case Problem::damaged:
      problem = "он повреждён или обрезан";
      break;
    case Problem::no_audio:
      problem = "в нём нет звуковой дорожки";
      break;
    case Problem::no_video:
      problem = "в нём нет видеодорожки";
      break;
    case Problem::unsupported:
      problem = "звук в нём записан в формате, который не поддерживается";
      break;
    case Problem::not_finite:
      problem = "в записи есть отсчёты, которые не являются числами (NaN или бесконечность)";
      break;
  }
  return std::string(subject) + ": " + problem + ".";
}

}  // namespace quorlen::service
