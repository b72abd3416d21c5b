#include "job_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using quorlen::service::JobRegistry;
using quorlen::service::Response;

json body_of(const Response& r) { return json::parse(r.body); }

TEST(JobRegistry, NewJobIsRunningWithTheStartStage) {
  JobRegistry jobs;
  std::string id = jobs._new_job();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
  Response r = jobs.job_status(id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  json b = body_of(r);
  EXPECT_EQ(b.size(), 6u);
  EXPECT_EQ(b["progress"], 0.0);
  EXPECT_TRUE(b["eta_s"].is_null());
  EXPECT_EQ(b["status"], "running");
  EXPECT_EQ(b["stage"], "Запуск…");
  EXPECT_TRUE(b["error"].is_null());
  ASSERT_TRUE(b["elapsed"].is_number());
  EXPECT_GE(b["elapsed"].get<double>(), 0.0);
  EXPECT_LT(b["elapsed"].get<double>(), 5.0);
}

TEST(JobRegistry, IdsAreDistinct) {
  JobRegistry jobs;
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.insert(jobs._new_job());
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
  jobs._finish_job(id, std::string("RIFF\0bytes", 10), {{"X-B", "2"}, {"X-A", "1"}});
  json status = body_of(jobs.job_status(id));
  EXPECT_EQ(status["status"], "done");
  EXPECT_EQ(status["stage"], "last stage");
  EXPECT_TRUE(status["error"].is_null());

  Response r = jobs.job_result(id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "audio/wav");
  EXPECT_EQ(r.body, std::string("RIFF\0bytes", 10));
  EXPECT_EQ(r.headers, (quorlen::service::HeaderList{{"X-B", "2"}, {"X-A", "1"}}));

  for (const Response& gone : {jobs.job_result(id), jobs.job_status(id)}) {
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(body_of(gone), (json{{"error", "Unknown job"}}));
  }
}

TEST(JobRegistry, FinishedJobShowsItsFieldsWithoutReplacingTheFixedKeys) {
  JobRegistry jobs;
  std::string id = jobs._new_job();
  EXPECT_FALSE(body_of(jobs.job_status(id)).contains("warnings"));
  jobs._finish_job(id, "bytes", {}, json{{"warnings", json::array({"a"})}, {"status", "forged"}});
  json status = body_of(jobs.job_status(id));
  EXPECT_EQ(status["status"], "done");
  EXPECT_EQ(status["warnings"], json::array({"a"}));
  jobs.job_result(id);
  EXPECT_EQ(jobs.job_status(id).status, 404);
}

TEST(JobRegistry, FailedJobKeepsAnsweringWithItsError) {
  JobRegistry jobs;
  std::string id = jobs._new_job();
  jobs._set_stage(id, "stage at failure");
  jobs._fail_job(id, "Command 'ffmpeg' returned non-zero exit status 1.");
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
  std::string hyphenated = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
                           id.substr(16, 4) + "-" + id.substr(20);
  for (const std::string& other : {upper, hyphenated, std::string("nope"), std::string()}) {
    SCOPED_TRACE(other);
    jobs._set_stage(other, "x");
    jobs._finish_job(other, "bytes", {});
    jobs._fail_job(other, "boom");
    EXPECT_EQ(jobs.job_status(other).status, 404);
    EXPECT_EQ(jobs.job_result(other).status, 404);
  }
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
  EXPECT_GT(second - first, 0.1);
}

TEST(JobRegistry, OfSimultaneousFetchesExactlyOneGetsTheBytes) {
  for (int round = 0; round < 20; ++round) {
    JobRegistry jobs;
    std::string id = jobs._new_job();
    jobs._finish_job(id, "payload", {});
    std::atomic<int> ok{0}, gone{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        Response r = jobs.job_result(id);
        if (r.status == 200 && r.body == "payload") ++ok;
        else if (r.status == 404) ++gone;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(gone, 7);
  }
}

TEST(JobRegistry, ProgressNeverFallsAndIsOneWhenDone) {
  JobRegistry jobs;
  std::string id = jobs._new_job();
  const double reports[] = {0.2, 0.1, std::nan(""), 0.5, 7.0};
  const double shown[] = {0.2, 0.2, 0.2, 0.5, 1.0};
  for (std::size_t i = 0; i < std::size(reports); ++i) {
    jobs._set_progress(id, reports[i]);
    EXPECT_EQ(body_of(jobs.job_status(id))["progress"], shown[i]) << i;
  }
  std::string done = jobs._new_job();
  jobs._set_progress(done, 0.3);
  jobs._finish_job(done, "x", {});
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
  Response r = jobs.cancel_job(id);
  worker.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["status"], "error");
  EXPECT_EQ(body_of(r)["error"], "Отменено");
  EXPECT_EQ(body_of(jobs.cancel_job(id)), (json{{"error", "Not running"}}));

  // A job whose worker has not attached yet is cancelled when it does; a
  // second cancel meanwhile is refused.
  std::string early = jobs._new_job();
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
  jobs._finish_job(done, "x", {});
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
    workers.emplace_back([&jobs, id, c = contexts.back()] {
      while (!c->cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      jobs._fail_job(id, "Отменено");
    });
  }
  std::string finished = jobs._new_job();
  jobs._finish_job(finished, "kept", {});
  EXPECT_TRUE(jobs.cancel_all());
  for (auto& w : workers) w.join();
  EXPECT_EQ(jobs.job_result(finished).body, "kept");
  // A job that never ends is reported.
  std::string stuck = jobs._new_job();
  EXPECT_FALSE(jobs.cancel_all(std::chrono::milliseconds(20)));
}

}  // namespace
