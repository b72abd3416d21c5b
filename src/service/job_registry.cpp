#include "job_registry.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "app_token.h"

namespace quorlen::service {
namespace {

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Random version-4 UUID from the OS's random source, as 32 lower-case hex
// digits without hyphens.
std::string new_job_id() {
  std::uint8_t bytes[16];
  secure_random_bytes(bytes, sizeof bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char HEX[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (std::uint8_t b : bytes) {
    id += HEX[b >> 4];
    id += HEX[b & 0x0F];
  }
  return id;
}

}  // namespace

std::string JobRegistry::_new_job() {
  std::string id = new_job_id();
  std::lock_guard<std::mutex> lock(JOBS_LOCK);
  JobRecord record;
  record.started = wall_clock_seconds();
  JOBS[id] = std::move(record);
  return id;
}

void JobRegistry::_set_stage(const std::string& job_id, const std::string& stage_text) {
  std::lock_guard<std::mutex> lock(JOBS_LOCK);
  auto it = JOBS.find(job_id);
  if (it != JOBS.end()) it->second.stage = stage_text;
}

void JobRegistry::_finish_job(const std::string& job_id, std::string result_bytes, HeaderList headers,
                              nlohmann::json fields) {
  std::lock_guard<std::mutex> lock(JOBS_LOCK);
  auto it = JOBS.find(job_id);
  if (it == JOBS.end()) return;
  it->second.status = "done";
  it->second.result = std::move(result_bytes);
  it->second.headers = std::move(headers);
  it->second.fields = std::move(fields);
}

void JobRegistry::_fail_job(const std::string& job_id, const std::string& error_msg) {
  std::lock_guard<std::mutex> lock(JOBS_LOCK);
  auto it = JOBS.find(job_id);
  if (it == JOBS.end()) return;
  it->second.status = "error";
  it->second.error = error_msg;
}

std::size_t JobRegistry::running_jobs() {
  std::lock_guard<std::mutex> lock(JOBS_LOCK);
  std::size_t n = 0;
  for (const auto& [id, record] : JOBS)
    if (record.status == "running") ++n;
  return n;
}

Response JobRegistry::job_status(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(JOBS_LOCK);
  auto it = JOBS.find(job_id);
  if (it == JOBS.end()) return Response::error(404, "Unknown job");
  const JobRecord& job = it->second;
  nlohmann::json body = {
      {"status", job.status},
      {"stage", job.stage},
      {"elapsed", wall_clock_seconds() - job.started},
      {"error", job.error ? nlohmann::json(*job.error) : nlohmann::json(nullptr)},
  };
  if (job.status == "done")
    for (const auto& [key, value] : job.fields.items())
      if (!body.contains(key)) body[key] = value;
  return Response::json(200, body);
}

Response JobRegistry::job_result(const std::string& job_id) {
  std::string bytes;
  HeaderList headers;
  {
    std::lock_guard<std::mutex> lock(JOBS_LOCK);
    auto it = JOBS.find(job_id);
    if (it == JOBS.end()) return Response::error(404, "Unknown job");
    JobRecord& job = it->second;
    if (job.status == "running") return Response::error(409, "Still running");
    if (job.status == "error") return Response::error(500, job.error.value_or(""));
    bytes = std::move(job.result).value_or(std::string());
    headers = std::move(job.headers);
    JOBS.erase(it);
  }
  Response answer = Response::bytes(std::move(bytes), "audio/wav");
  answer.headers = std::move(headers);
  return answer;
}

}  // namespace quorlen::service
