// Handlers of the route table. Each runs on its request's own thread and
// sees only the service's own request/response types. Uploaded files are
// already stored (Request::files) and are removed when the request ends
// unless a handler moves their TempFile into a job worker.
#pragma once

#include <optional>
#include <string>

#include "service/http_types.h"

namespace quorlen::service {

class Service;

// Direct media endpoints (media_endpoints.cpp).
Response waveform_peaks(Service& service, Request& request);
Response trim_audio(Service& service, Request& request);
Response prepare_audio(Service& service, Request& request);
Response analyze_voice(Service& service, Request& request);
Response mux_video(Service& service, Request& request);
Response convert_audio(Service& service, Request& request);
Response select_folder(Service& service, Request& request);
// POST /api/measure-audio: the loudness figures of the uploaded file (speech
// found by the engine) and its count of clipped samples; null for a figure
// that cannot be measured.
Response measure_audio(Service& service, Request& request);
// Name endings of the stored uploads of prepare-audio and mux-video.
std::string prepare_audio_upload_suffix(const std::string& field, const std::string& filename);
std::string mux_video_upload_suffix(const std::string& field, const std::string& filename);

// Job-starting endpoints (job_endpoints.cpp, isolation_endpoint.cpp).
Response process_voice_start(Service& service, Request& request);
Response isolate_voice_start(Service& service, Request& request);
Response isolation_model(Service& service, Request& request);
// The form field `rule`: a delivery rule's name (delivery_rule.h), or
// nullopt when absent. Throws FieldError for any other text.
std::optional<std::string> delivery_rule_field(const Request& request);

}  // namespace quorlen::service
