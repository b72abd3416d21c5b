// POST /api/isolate-voice/start: voice isolation as a background job;
// GET /api/isolation-model: whether its model is installed, and where.
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/base/resource_dir.h"
#include "engine/loudness/delivery_report.h"
#include "engine/quorlen.h"
#include "service/endpoints.h"
#include "service/job_worker.h"
#include "service/service.h"

namespace quorlen::service {

// Checks the form, copies what the work needs, then hands the upload to a job and answers 202 with
// its id. The refusals come before start_job, so a refused request still owns its upload and
// removes it.
Response isolate_voice_start(Service& service, Request& request) {
  auto upload = request.files.find("file");
  if (upload == request.files.end()) return Response::error(400, "No file provided");
  if (upload->second.filename.empty()) return Response::error(400, "No file selected");

  ReportTarget target;  // no loudness target or ceiling of its own: judged only by a rule
  target.value = -std::numeric_limits<double>::infinity();
  target.measure = MEASURE_PROGRAMME;
  target.true_peak_dbtp = -std::numeric_limits<double>::infinity();
  // Throws FieldError for an unacceptable rule, which is why it is read before the upload is
  // moved; without the field the rule stays empty.
  target.rule = delivery_rule_field(request);
  const std::string source_name = source_file_name(upload->second.filename);

  // A shared_ptr copy keeps the engine alive for as long as the work holds it. The lambda captures
  // by value because request and these locals may be gone when it runs.
  std::shared_ptr<const Quorlen> processor = service.processor;
  JobWork work = [processor, target, source_name](const std::string& input_path, const std::string& output_path,
                                                  const StageCallback& on_stage) {
    // Tested when the work runs, not when the request arrives, so a missing engine does not stop
    // the job from being started.
    if (!processor) throw std::runtime_error("the engine is not ready");
    const std::uintmax_t original_size = std::filesystem::file_size(input_path);
    processor->isolate_voice(input_path, output_path, on_stage);
    // Must follow isolate_voice: the report and the size below both read the finished output file.
    const LoudnessReport report =
        report_delivered_file(processor->speech_detection(), input_path, output_path, target, source_name);
    const std::uintmax_t isolated_size = std::filesystem::file_size(output_path);
    return JobOutcome{HeaderList{
                          {"X-Original-Size", std::to_string(original_size)},
                          {"X-Isolated-Size", std::to_string(isolated_size)},
                          {"Access-Control-Expose-Headers", "X-Original-Size, X-Isolated-Size"},
                      },
                      {{"report", loudness_report_json(report)}}};
  };
  // From here the request no longer owns the directory or the upload, so anything needed from
  // them, such as source_name, must be taken earlier.
  const std::string job_id = start_job(service.jobs, std::move(request.temp_dir), std::move(upload->second.file),
                                       "_isolated.wav", "Error during voice isolation", std::move(work));
  return Response::json(202, nlohmann::json{{"job_id", job_id}});
}

Response isolation_model(Service& service, Request&) {
  // The service may have no engine; models_dir then gets an empty string instead of a null
  // dereference.
  const std::string models = models_dir(service.processor ? service.processor->resource_dir() : std::string());
  const std::string found = find_isolation_weights_in(models);
  return Response::json(200, nlohmann::json{{"installed", !found.empty()},
                                            {"folder", isolation_weights_folder(models)},
                                            {"file_names", {ISOLATION_WEIGHT_NAMES[0], ISOLATION_WEIGHT_NAMES[1]}}});
}

}  // namespace quorlen::service
