// POST /api/process-voice/start: the processing chain as a background job.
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
#include "job_worker.h"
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

}  // namespace

Response process_voice_start(Service& service, Request& request) {
  auto upload = request.files.find("file");
  if (upload == request.files.end()) return Response::error(400, "Missing file");

  // Parsed before anything else happens: a field that does not parse throws
  // out of the handler (the framework's generic 500), and the stored upload
  // is removed with the request.
  const double nr_amount = number_field(request, "nr_amount", 0.0);
  const double comp_amount = number_field(request, "comp_amount", 0.0);
  const double eq_amount = number_field(request, "eq_amount", 0.0);
  const double target_lufs = number_field(request, "target_lufs", -23.0);
  const std::string target_mode = request.field("target_mode").value_or("lufs");

  std::shared_ptr<const Quorlen> processor = service.processor;
  JobWork work = [=](const std::string& input_path, const std::string& output_path, const StageCallback& on_stage) {
    if (!processor) throw std::runtime_error("the engine is not ready");
    const ProcessResult result = processor->process_voice(input_path, output_path, nr_amount, comp_amount,
                                                          eq_amount, target_lufs, target_mode, on_stage);
    return JobOutcome{HeaderList{
        {"X-Measured-Lufs", float_repr(result.measured_lufs)},
        {"X-Gain-Db", float_repr(result.gain_db)},
        {"Access-Control-Expose-Headers", "X-Measured-Lufs, X-Gain-Db"},
    }};
  };
  const std::string job_id = start_job(service.jobs, std::move(upload->second.file), "_processed.wav",
                                       "Error during voice processing", std::move(work));
  return Response::json(202, nlohmann::json{{"job_id", job_id}});
}

}  // namespace quorlen::service
