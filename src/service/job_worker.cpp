#include "job_worker.h"

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

namespace quorlen::service {

std::string output_path_beside(const std::string& input_path, const std::string& ending) {
  static const std::string WAV = ".wav";
  if (input_path.size() >= WAV.size() && input_path.compare(input_path.size() - WAV.size(), WAV.size(), WAV) == 0)
    return input_path.substr(0, input_path.size() - WAV.size()) + ending;
  return input_path + ending;
}

namespace {

void run_worker(JobRegistry& jobs, const std::string& job_id, TempFile input, const std::string& output_ending,
                const std::string& failure_phrase, const JobWork& work) {
  TempFile output;
  try {
    const std::string output_path = output_path_beside(input.path(), output_ending);
    output = TempFile(output_path);
    StageCallback on_stage = [&jobs, job_id](const std::string& text) { jobs._set_stage(job_id, text); };
    JobOutcome outcome = work(input.path(), output_path, on_stage);
    std::string bytes = read_whole_file(output_path);
    input.remove();
    output.remove();
    jobs._finish_job(job_id, std::move(bytes), std::move(outcome.headers), std::move(outcome.fields));
  } catch (const std::exception& e) {
    std::printf("❌ %s: %s\n", failure_phrase.c_str(), e.what());
    std::fflush(stdout);
    input.remove();
    output.remove();
    jobs._fail_job(job_id, e.what());
  }
}

}  // namespace

std::string start_job(JobRegistry& jobs, TempFile input, const std::string& output_ending,
                      const std::string& failure_phrase, JobWork work) {
  const std::string job_id = jobs._new_job();
  try {
    std::thread(run_worker, std::ref(jobs), job_id, std::move(input), output_ending, failure_phrase,
                std::move(work))
        .detach();
  } catch (const std::exception& e) {
    // No worker will end this job: record the failure so that it never shows
    // "running" forever; the upload is removed with the thread's arguments.
    jobs._fail_job(job_id, e.what());
    throw;
  }
  return job_id;
}

}  // namespace quorlen::service
