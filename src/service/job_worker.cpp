#include "service/job_worker.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "engine/base/job_context.h"
#include "service/error_text.h"

namespace fs = std::filesystem;

namespace quorlen::service {

std::string output_path_beside(const std::string& input_path, const std::string& ending) {
  static const std::string WAV = ".wav";
  if (input_path.size() >= WAV.size() && input_path.compare(input_path.size() - WAV.size(), WAV.size(), WAV) == 0)
    return input_path.substr(0, input_path.size() - WAV.size()) + ending;
  return input_path + ending;
}

namespace {

// The share of a job's whole run that each stage text begins and ends (by
// the time the stages take on a typical recording). A text not listed
// leaves the progress where it is.
struct StageSpan {
  double start, end;
};
const std::map<std::string, StageSpan>& stage_spans() {
  static const std::map<std::string, StageSpan> SPANS = {
      // processing
      {"Загрузка аудио…", {0.00, 0.05}},
      {"Определение речи (VAD)…", {0.05, 0.25}},
      {"Анализ шумового пола…", {0.25, 0.27}},
      {"Предварительная нормализация (gain staging)…", {0.27, 0.30}},
      {"Шумоподавление, компрессия, EQ (ffmpeg)…", {0.30, 0.80}},
      {"Измерение громкости после обработки…", {0.80, 0.85}},
      {"Измерение пикового уровня после обработки…", {0.80, 0.85}},
      {"True-peak safe лимитер…", {0.85, 1.00}},
      // the two-pass chain's passes, after the stages it shares with the above
      {"Замер громкости (loudnorm pass 1)…", {0.30, 0.65}},
      {"Применение цепочки и нормализация…", {0.65, 1.00}},
      // isolation
      {"Загрузка модели…", {0.00, 0.10}},
      {"Разделение источников…", {0.10, 0.95}},
      {"Сохранение результата…", {0.95, 1.00}},
  };
  return SPANS;
}

// Turns stage texts and in-stage fractions into the job's overall progress.
// Stage texts come from the worker's thread and the threads the engine
// reports from; the span is kept in atomics of its own.
class JobProgress {
 public:
  JobProgress(JobRegistry& jobs, std::string job_id) : jobs_(jobs), job_id_(std::move(job_id)) {}
  void stage(const std::string& text) {
    const auto& spans = stage_spans();
    auto it = spans.find(text);
    if (it == spans.end()) return;
    start_.store(it->second.start);
    end_.store(it->second.end);
    jobs_._set_progress(job_id_, it->second.start);
  }
  void within_stage(double fraction) {
    const double start = start_.load(), end = end_.load();
    jobs_._set_progress(job_id_, start + fraction * (end - start));
  }

 private:
  JobRegistry& jobs_;
  const std::string job_id_;
  std::atomic<double> start_{0.0}, end_{0.0};
};

void run_worker(JobRegistry& jobs, const std::string& job_id, TempDir dir, TempFile input,
                const std::string& output_ending, const std::string& failure_phrase, const JobWork& work) {
  TempFile output;
  JobProgress progress(jobs, job_id);
  auto context = std::make_shared<JobContext>([&progress](double fraction) { progress.within_stage(fraction); });
  JobScope scope(*context);
  jobs._attach_context(job_id, context);
  try {
    output = dir.create_file(fs::path(output_path_beside(input.path(), output_ending)).filename().string());
    const std::string output_path = output.path();
    // Every stage report is a point where a cancelled job stops.
    StageCallback on_stage = [&jobs, &progress, job_id, context](const std::string& text) {
      if (context->cancelled()) throw OperationCancelled();
      jobs._set_stage(job_id, text);
      progress.stage(text);
    };
    throw_if_cancelled();
    JobOutcome outcome = work(input.path(), output_path, on_stage);
    throw_if_cancelled();
    input.remove();
    ResultFile result;
    result.size = fs::file_size(output_path);
    result.path = output.release();
    result.dir = std::move(dir);
    jobs._finish_job(job_id, std::move(result), std::move(outcome.headers), std::move(outcome.fields));
  } catch (const std::exception& e) {
    std::printf("❌ %s: %s\n", failure_phrase.c_str(), e.what());
    std::fflush(stdout);
    // An upload that cannot be read is told as such; a file of the job's
    // own that cannot be read is the job's failure.
    const auto* unreadable = dynamic_cast<const UnreadableMedia*>(&e);
    const std::string message = unreadable != nullptr && !unreadable->path.empty() && unreadable->path == input.path()
                                    ? unreadable_upload_text(*unreadable, "file")
                                    : public_message(e);
    input.remove();
    output.remove();
    dir.remove();
    jobs._fail_job(job_id, message);
  }
}

}  // namespace

std::string start_job(JobRegistry& jobs, TempDir dir, TempFile input, const std::string& output_ending,
                      const std::string& failure_phrase, JobWork work) {
  std::string job_id = jobs._new_job();
  try {
    std::thread(run_worker, std::ref(jobs), job_id, std::move(dir), std::move(input), output_ending, failure_phrase,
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
