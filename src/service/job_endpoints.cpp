// POST /api/process-voice/start and its worker.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "endpoints.h"
#include "number_text.h"
#include "quorlen.h"
#include "service.h"

namespace quorlen::service {
namespace {

// A decimal floating-point number with optional white space around it and
// an optional sign; exponent notation, "inf" and "nan" are accepted. Throws
// std::invalid_argument naming the field otherwise (the empty text included).
double parse_number_field(const std::string& name, const std::string& text) {
  const char* const WS = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(WS);
  std::size_t last = text.find_last_not_of(WS);
  if (first != std::string::npos) {
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    // from_chars takes a minus sign but no plus sign.
    if (*begin == '+' && end - begin > 1 && begin[1] != '-' && begin[1] != '+') ++begin;
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
    if (ec == std::errc() && ptr == end) return value;
    if (ec == std::errc::result_out_of_range && ptr == end) {
      // Magnitudes beyond the double range read as the float parser of the
      // standard library does: overflow to infinity, underflow to zero.
      return std::strtod(std::string(begin, end).c_str(), nullptr);
    }
  }
  throw std::invalid_argument("field '" + name + "' is not a number");
}

double number_field(const Request& request, const std::string& name, double fallback) {
  std::optional<std::string> text = request.field(name);
  return text ? parse_number_field(name, *text) : fallback;
}

// The output beside the input: its ".wav" ending becomes "_processed.wav".
std::string processed_path_for(const std::string& input_path) {
  static const std::string WAV = ".wav";
  if (input_path.size() >= WAV.size() && input_path.compare(input_path.size() - WAV.size(), WAV.size(), WAV) == 0) {
    return input_path.substr(0, input_path.size() - WAV.size()) + "_processed.wav";
  }
  return input_path + "_processed.wav";
}

struct ProcessingJob {
  std::string job_id;
  TempFile input;
  double nr_amount = 0.0;
  double comp_amount = 0.0;
  double eq_amount = 0.0;
  double target_lufs = -23.0;
  std::string target_mode = "lufs";
};

// Runs on the job's own thread. Both temporary files are removed before the
// job's end is recorded, on every path.
void worker(JobRegistry& jobs, std::shared_ptr<const Quorlen> processor, ProcessingJob job) {
  TempFile output;
  try {
    if (!processor) throw std::runtime_error("the engine is not ready");
    const std::string output_path = processed_path_for(job.input.path());
    output = TempFile(output_path);
    const std::string job_id = job.job_id;
    StageCallback on_stage = [&jobs, job_id](const std::string& text) { jobs._set_stage(job_id, text); };
    ProcessResult result = processor->process_voice(job.input.path(), output_path, job.nr_amount, job.comp_amount,
                                                    job.eq_amount, job.target_lufs, job.target_mode, on_stage);
    std::string bytes = read_whole_file(output_path);
    job.input.remove();
    output.remove();
    HeaderList headers = {
        {"X-Measured-Lufs", float_repr(result.measured_lufs)},
        {"X-Gain-Db", float_repr(result.gain_db)},
        {"Access-Control-Expose-Headers", "X-Measured-Lufs, X-Gain-Db"},
    };
    jobs._finish_job(job.job_id, std::move(bytes), std::move(headers));
  } catch (const std::exception& e) {
    std::printf("❌ Error during voice processing: %s\n", e.what());
    std::fflush(stdout);
    job.input.remove();
    output.remove();
    jobs._fail_job(job.job_id, e.what());
  }
}

}  // namespace

Response process_voice_start(Service& service, Request& request) {
  auto upload = request.files.find("file");
  if (upload == request.files.end()) return Response::error(400, "Missing file");

  // Parsed before anything else happens: a field that does not parse throws
  // out of the handler (the framework's generic 500), and the stored upload
  // is removed with the request.
  ProcessingJob job;
  job.nr_amount = number_field(request, "nr_amount", 0.0);
  job.comp_amount = number_field(request, "comp_amount", 0.0);
  job.eq_amount = number_field(request, "eq_amount", 0.0);
  job.target_lufs = number_field(request, "target_lufs", -23.0);
  job.target_mode = request.field("target_mode").value_or("lufs");

  job.job_id = service.jobs._new_job();
  job.input = std::move(upload->second.file);
  const std::string job_id = job.job_id;
  try {
    std::thread(worker, std::ref(service.jobs), service.processor, std::move(job)).detach();
  } catch (const std::exception& e) {
    // No worker will end this job: record the failure so that it never shows
    // "running" forever; the upload is removed with the thread's arguments.
    service.jobs._fail_job(job_id, e.what());
    throw;
  }
  return Response::json(202, nlohmann::json{{"job_id", job_id}});
}

}  // namespace quorlen::service
