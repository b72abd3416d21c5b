/*
 * Drives the job registry directly, with no server: a job is made, given stages, progress and a
 * context, then finished, failed or cancelled, and the tests read back what the status, result and
 * cancel answers say. The tests stand in for the worker, so a job ends here when a test or one of
 * its threads calls _finish_job or _fail_job. A result passes as a real file into the registry and
 * out again through the answer's open file. The caller must then call on_sent, which is what
 * removes the record and the directory.
 */
#include "service/job_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "service/temp_file.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorlen::service::JobRegistry;
using quorlen::service::Response;
using quorlen::service::ResultFile;

// A body that is not JSON makes parse throw, which fails the calling test.
json body_of(const Response& r) { return json::parse(r.body); }

// `bytes` as a worker leaves its output: a file in a private directory of
// its own.
ResultFile result_of(const std::string& bytes) {
  ResultFile result;
  // The directory has to exist before open_file, which makes the file in it and fills in
  // result.path.
  result.dir = quorlen::service::TempDir::create();
  const int fd = result.dir.open_file("out.wav", result.path);
  // A failed write gives -1 and a partial one a smaller count, so one comparison catches both. The
  // outcome is kept in a flag so that the descriptor is closed before the throw.
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write a test result");
  result.size = bytes.size();
  return result;
}

// The bytes a result answer would send, read from its open file.
std::string sent_bytes(const Response& r) {
  if (!r.file_body) return r.body;
  std::string out(static_cast<std::size_t>(r.file_body->size), '\0');
  // Cut to the count read_at returned, so a file shorter than its stated size shows as a shorter
  // string and not as trailing NULs.
  out.resize(r.file_body->file.read_at(0, out.data(), out.size()));
  return out;
}

TEST(JobRegistry, NewJobIsRunningWithTheStartStage) {
  JobRegistry jobs;
  const auto before = std::chrono::system_clock::now();  // the clock the registry reads
  std::string id = jobs._new_job();
  // 12 + 1 + 3 + 1 + 15 = 32 lowercase hex digits: a version 4 UUID without hyphens, with the
  // version digit in 13th place and the variant digit in 17th.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
  Response r = jobs.job_status(id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  json b = body_of(r);
  // The six keys are the ones checked here; a key added to the status of a running job has to be
  // added to this test too.
  EXPECT_EQ(b.size(), 6u);
  EXPECT_EQ(b["progress"], 0.0);
  EXPECT_TRUE(b["eta_s"].is_null());
  EXPECT_EQ(b["status"], "running");
  EXPECT_EQ(b["stage"], "Запуск…");
  EXPECT_TRUE(b["error"].is_null());
  ASSERT_TRUE(b["elapsed"].is_number());
  // Counted from the job's start: no longer than this test has waited since.
  EXPECT_GE(b["elapsed"].get<double>(), 0.0);
  // The starting time was read before the job was made and the end is read after the answer, so
  // this span encloses the reported one; a millisecond is allowed on top.
  EXPECT_LE(b["elapsed"].get<double>(),
            std::chrono::duration<double>(std::chrono::system_clock::now() - before).count() + 1e-3);
}

TEST(JobRegistry, IdsAreDistinct) {
  JobRegistry jobs;
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.insert(jobs._new_job());
  // The set drops duplicates, so a single repeated id would leave fewer than 200.
  EXPECT_EQ(ids.size(), 200u);
}

TEST(JobRegistry, StageReplacesTheEarlierOne) {
  JobRegistry jobs;
  std::string id = jobs._new_job();
  jobs._set_stage(id, "first");
  jobs._set_stage(id, "second");
  EXPECT_EQ(body_of(jobs.job_status(id))["stage"], "second");
}

TEST(JobRegistry, ResultIsHandedOverOnceWithItsHeadersInOrder) {
  JobRegistry jobs;
  std::string id = jobs._new_job();
  EXPECT_EQ(jobs.job_result(id).status, 409);
  EXPECT_EQ(body_of(jobs.job_result(id))["error"], "Still running");
  jobs._set_stage(id, "last stage");
  // The length is given because the bytes hold a NUL: 4 + 1 + 5 = 10. Built without it, the string
  // would end after "RIFF".
  ResultFile result = result_of(std::string("RIFF\0bytes", 10));
  // Copied now, since the result is moved into the registry on the next line and the path is
  // needed to check the removal.
  const fs::path dir = result.dir.path();
  // X-B comes before X-A on purpose: a container that sorts its keys would turn them round and
  // fail the comparison below.
  jobs._finish_job(id, std::move(result), {{"X-B", "2"}, {"X-A", "1"}});
  json status = body_of(jobs.job_status(id));
  EXPECT_EQ(status["status"], "done");
  EXPECT_EQ(status["stage"], "last stage");
  EXPECT_TRUE(status["error"].is_null());

  // Until an answer has been sent whole, every fetch gets the result again.
  for (int fetch = 0; fetch < 2; ++fetch) {
    Response r = jobs.job_result(id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "audio/wav");
    ASSERT_TRUE(r.file_body);
    EXPECT_EQ(r.file_body->size, 10u);
    EXPECT_EQ(sent_bytes(r), std::string("RIFF\0bytes", 10));
    EXPECT_EQ(r.headers, (quorlen::service::HeaderList{{"X-B", "2"}, {"X-A", "1"}}));
    // The first fetch leaves on_sent uncalled, like a download cut short, and the second must
    // still find the record and the file.
    if (fetch == 1) r.file_body->on_sent();
  }
  EXPECT_FALSE(fs::exists(dir));

  for (const Response& gone : {jobs.job_result(id), jobs.job_status(id)}) {
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(body_of(gone), (json{{"error", "Unknown job"}}));
  }
}

TEST(JobRegistry, FinishedJobShowsItsFieldsWithoutReplacingTheFixedKeys) {
  JobRegistry jobs;
  std::string id = jobs._new_job();
  EXPECT_FALSE(body_of(jobs.job_status(id)).contains("warnings"));
  // The extra fields join the status answer, but the registry's own keys win: "warnings" appears,
  // while "forged" must not replace "done".
  jobs._finish_job(id, result_of("bytes"), {}, json{{"warnings", json::array({"a"})}, {"status", "forged"}});
  json status = body_of(jobs.job_status(id));
  EXPECT_EQ(status["status"], "done");
  EXPECT_EQ(status["warnings"], json::array({"a"}));
  jobs.job_result(id).file_body->on_sent();
  EXPECT_EQ(jobs.job_status(id).status, 404);
}

TEST(JobRegistry, FailedJobKeepsAnsweringWithItsError) {
  JobRegistry jobs;
  std::string id = jobs._new_job();
  jobs._set_stage(id, "stage at failure");
  jobs._fail_job(id, "Command 'ffmpeg' returned non-zero exit status 1.");
  // Asked repeatedly because fetching an error uses nothing up: unlike a result sent whole, a
  // failed job keeps its record.
  for (int i = 0; i < 3; ++i) {
    json status = body_of(jobs.job_status(id));
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["stage"], "stage at failure");
    EXPECT_EQ(status["error"], "Command 'ffmpeg' returned non-zero exit status 1.");
    Response r = jobs.job_result(id);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(body_of(r), (json{{"error", "Command 'ffmpeg' returned non-zero exit status 1."}}));
  }
}

TEST(JobRegistry, UnknownIdsAreIgnoredAndAnswered404) {
  JobRegistry jobs;
  std::string id = jobs._new_job();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same id in the 8-4-4-4-12 form. Ids are matched exactly, so neither this nor the uppercase
  // form reaches the job.
  std::string hyphenated =
      id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" + id.substr(20);
  for (const std::string& other : {upper, hyphenated, std::string("nope"), std::string()}) {
    SCOPED_TRACE(other);
    jobs._set_stage(other, "x");
    jobs._finish_job(other, result_of("bytes"), {});
    jobs._fail_job(other, "boom");
    EXPECT_EQ(jobs.job_status(other).status, 404);
    EXPECT_EQ(jobs.job_result(other).status, 404);
  }
  // The calls above must not have touched the one real job either.
  json status = body_of(jobs.job_status(id));
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(status["stage"], "Запуск…");
}

TEST(JobRegistry, ElapsedKeepsGrowingAfterTheEnd) {
  JobRegistry jobs;
  std::string id = jobs._new_job();
  jobs._fail_job(id, "e");
  double first = body_of(jobs.job_status(id))["elapsed"];
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  double second = body_of(jobs.job_status(id))["elapsed"];
  // The sleep lasts at least 120 ms, so asking for more than 100 ms leaves some room in the
  // measured difference.
  EXPECT_GT(second - first, 0.1);
}

// Overlapping fetches each get the whole result; the first one sent whole
// removes the record and the file, and the others still send every byte
// from the file they opened.
TEST(JobRegistry, OverlappingFetchesEachSendTheWholeResult) {
  for (int round = 0; round < 20; ++round) {
    JobRegistry jobs;
    std::string id = jobs._new_job();
    ResultFile result = result_of("payload");
    const fs::path dir = result.dir.path();
    jobs._finish_job(id, std::move(result), {});
    // Sized before the threads start and not resized after, because each thread holds a reference
    // to its own element and writes it without a lock.
    std::vector<Response> answers(8);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.reserve(answers.size());
    for (auto& answer : answers) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        answer = jobs.job_result(id);
      });
    }
    // Releases the waiting threads together, so that their fetches overlap as much as possible.
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_TRUE(answers[0].file_body);
    answers[0].file_body->on_sent();
    EXPECT_FALSE(fs::exists(dir));
    for (auto& answer : answers) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(sent_bytes(answer), "payload");
      if (answer.file_body) answer.file_body->on_sent();  // late ones change nothing
    }
    EXPECT_EQ(jobs.job_result(id).status, 404);
  }
}

TEST(JobRegistry, ProgressNeverFallsAndIsOneWhenDone) {
  JobRegistry jobs;
  std::string id = jobs._new_job();
  // 0.1 is below the 0.2 already shown and NaN is no number, so both leave 0.2 standing; 0.5 moves
  // it on, and 7.0 is capped at 1.0.
  const double reports[] = {0.2, 0.1, std::nan(""), 0.5, 7.0};
  const double shown[] = {0.2, 0.2, 0.2, 0.5, 1.0};
  for (std::size_t i = 0; i < std::size(reports); ++i) {
    jobs._set_progress(id, reports[i]);
    EXPECT_EQ(body_of(jobs.job_status(id))["progress"], shown[i]) << i;
  }
  std::string done = jobs._new_job();
  jobs._set_progress(done, 0.3);
  // Finishing takes the progress from 0.3 straight to 1.0 and the remaining time to zero.
  jobs._finish_job(done, result_of("x"), {});
  json b = body_of(jobs.job_status(done));
  EXPECT_EQ(b["progress"], 1.0);
  EXPECT_EQ(b["eta_s"], 0.0);
}

TEST(JobRegistry, CancelReachesTheRunningJobOnceAndOnlyIt) {
  JobRegistry jobs;
  std::string id = jobs._new_job();
  auto context = std::make_shared<quorlen::JobContext>();
  jobs._attach_context(id, context);
  // The job's worker ends the job when it sees the cancel.
  std::thread worker([&] {
    while (!context->cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    jobs._fail_job(id, "Отменено");
  });
  // The cancel waits for the worker to end the job, which is why the answer already carries the
  // final error and not "running".
  Response r = jobs.cancel_job(id);
  worker.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["status"], "error");
  EXPECT_EQ(body_of(r)["error"], "Отменено");
  EXPECT_EQ(body_of(jobs.cancel_job(id)), (json{{"error", "Not running"}}));

  // A job whose worker has not attached yet is cancelled when it does; a
  // second cancel meanwhile is refused.
  std::string early = jobs._new_job();
  // Nothing ends this job, so the 10 ms run out and the answer is 202 with the job still running.
  r = jobs.cancel_job(early, std::chrono::milliseconds(10));
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(body_of(r)["status"], "running");
  r = jobs.cancel_job(early, std::chrono::milliseconds(10));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body_of(r), (json{{"error", "Already cancelled"}}));
  auto late = std::make_shared<quorlen::JobContext>();
  jobs._attach_context(early, late);
  EXPECT_TRUE(late->cancelled());

  std::string done = jobs._new_job();
  jobs._finish_job(done, result_of("x"), {});
  EXPECT_EQ(jobs.cancel_job(done).status, 409);
  EXPECT_EQ(jobs.cancel_job("nope").status, 404);
}

TEST(JobRegistry, CancelAllStopsEveryRunningJob) {
  JobRegistry jobs;
  std::vector<std::shared_ptr<quorlen::JobContext>> contexts;
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    std::string id = jobs._new_job();
    contexts.push_back(std::make_shared<quorlen::JobContext>());
    jobs._attach_context(id, contexts.back());
    // The id and the context are captured by value, since both loop variables may be gone while
    // the thread still runs; the registry outlives the join below.
    workers.emplace_back([&jobs, id, c = contexts.back()] {
      while (!c->cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      jobs._fail_job(id, "Отменено");
    });
  }
  std::string finished = jobs._new_job();
  jobs._finish_job(finished, result_of("kept"), {});
  EXPECT_TRUE(jobs.cancel_all());
  for (auto& w : workers) w.join();
  // A finished job is not cancelled: its result can still be fetched.
  EXPECT_EQ(sent_bytes(jobs.job_result(finished)), "kept");
  // A job that never ends is reported.
  std::string stuck = jobs._new_job();
  // No worker is there to end this job, so the 20 ms pass and the call returns false.
  EXPECT_FALSE(jobs.cancel_all(std::chrono::milliseconds(20)));
}

}  // namespace
