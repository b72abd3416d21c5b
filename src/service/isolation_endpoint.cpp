// POST /api/isolate-voice/start and its worker.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "endpoints.h"
#include "quorlen.h"
#include "service.h"

namespace quorlen::service {
namespace {

// The output beside the input: its ".wav" ending becomes "_isolated.wav".
// Only the ending is replaced, so a ".wav" elsewhere in the directory part
// can never move the output to another folder.
std::string isolated_path_for(const std::string& input_path) {
  static const std::string WAV = ".wav";
  if (input_path.size() >= WAV.size() && input_path.compare(input_path.size() - WAV.size(), WAV.size(), WAV) == 0) {
    return input_path.substr(0, input_path.size() - WAV.size()) + "_isolated.wav";
  }
  return input_path + "_isolated.wav";
}

struct IsolationJob {
  std::string job_id;
  TempFile input;
};

// Runs on the job's own thread. Both temporary files are removed before the
// job's end is recorded, on every path.
void worker(JobRegistry& jobs, std::shared_ptr<const Quorlen> processor, IsolationJob job) {
  TempFile output;
  try {
    if (!processor) throw std::runtime_error("the engine is not ready");
    const std::uintmax_t original_size = std::filesystem::file_size(job.input.path());
    const std::string output_path = isolated_path_for(job.input.path());
    output = TempFile(output_path);
    const std::string job_id = job.job_id;
    StageCallback on_stage = [&jobs, job_id](const std::string& text) { jobs._set_stage(job_id, text); };
    processor->isolate_voice(job.input.path(), output_path, on_stage);
    std::string bytes = read_whole_file(output_path);
    job.input.remove();
    output.remove();
    HeaderList headers = {
        {"X-Original-Size", std::to_string(original_size)},
        {"X-Isolated-Size", std::to_string(bytes.size())},
        {"Access-Control-Expose-Headers", "X-Original-Size, X-Isolated-Size"},
    };
    jobs._finish_job(job.job_id, std::move(bytes), std::move(headers));
  } catch (const std::exception& e) {
    std::printf("❌ Error during voice isolation: %s\n", e.what());
    std::fflush(stdout);
    job.input.remove();
    output.remove();
    jobs._fail_job(job.job_id, e.what());
  }
}

}  // namespace

Response isolate_voice_start(Service& service, Request& request) {
  auto upload = request.files.find("file");
  if (upload == request.files.end()) return Response::error(400, "No file provided");
  if (upload->second.filename.empty()) return Response::error(400, "No file selected");

  IsolationJob job;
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
