// POST /api/process-voice/start: the processing chain as a background job.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "engine/audio/decode.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/number_text.h"
#include "engine/base/remove_on_exit.h"
#include "engine/chains/channel_mode.h"
#include "engine/chains/filter_text.h"
#include "engine/loudness/delivery_report.h"
#include "engine/loudness/delivery_rule.h"
#include "engine/quorlen.h"
#include "service/endpoints.h"
#include "service/form_fields.h"
#include "service/job_worker.h"
#include "service/service.h"

namespace quorlen::service {
namespace {

// Accepted ranges of the numeric fields; the engine clamps within them.
constexpr FieldRange AMOUNT_RANGE{0.0, 1.0};
// The default target of -23 lies inside this range; the upper end, 0, is full scale.
constexpr FieldRange TARGET_RANGE{-100.0, 0.0};   // LUFS, or dBFS in peak mode
constexpr FieldRange CEILING_RANGE{-100.0, 0.0};  // dBTP

}  // namespace

// An absent field gives nullopt, so callers can tell "no rule asked for" from a named rule; a
// present one is checked against delivery_rule_names().
std::optional<std::string> delivery_rule_field(const Request& request) {
  if (!request.field("rule")) return std::nullopt;
  return word_field(request, "rule", "", delivery_rule_names());
}

// Reads every field into locals, packs them into the work and starts the job, answering 202 with
// its id. The chosen chain runs inside the work, not in this call.
Response process_voice_start(Service& service, Request& request) {
  auto upload = request.files.find("file");
  if (upload == request.files.end()) return Response::error(400, "Missing file");

  // Read before anything else happens: a field that is not acceptable
  // throws FieldError (a 400 answer), and the stored upload is removed with
  // the request.
  const double nr_amount = number_field(request, "nr_amount", 0.0, AMOUNT_RANGE);
  const double comp_amount = number_field(request, "comp_amount", 0.0, AMOUNT_RANGE);
  const double eq_amount = number_field(request, "eq_amount", 0.0, AMOUNT_RANGE);
  const double target_lufs = number_field(request, "target_lufs", -23.0, TARGET_RANGE);
  // Decides how target_lufs is read: -3 means -3 LUFS with "lufs" but a -3 dBFS peak with
  // "peak_db".
  const std::string target_mode = word_field(request, "target_mode", "lufs", {"lufs", "peak_db"});
  DeliveryOptions delivery;
  // Set only when the client sends it; otherwise DeliveryOptions keeps its own initial value.
  if (request.field("true_peak_dbtp"))
    delivery.true_peak_dbtp = number_field(request, "true_peak_dbtp", 0.0, CEILING_RANGE);
  delivery.target_measure = word_field(request, "target_measure", SPEECH_MEASURE, {SPEECH_MEASURE, PROGRAMME_MEASURE});
  delivery.channels =
      word_field(request, "channels", "keep", {"keep", "mono", "left", "right", "dual_mono", "dual_centre"});
  const bool loudnorm = word_field(request, "chain", "voice", {"voice", "loudnorm"}) == "loudnorm";
  delivery.rule = delivery_rule_field(request);
  delivery.source_name = source_file_name(upload->second.filename);

  std::shared_ptr<const Quorlen> processor = service.processor;
  // Copies all it uses, including the shared_ptr to the engine, since it must not refer to this
  // function's locals after the handler has returned.
  JobWork work = [=](const std::string& input_path, const std::string& output_path, const StageCallback& on_stage) {
    if (!processor) throw std::runtime_error("the engine is not ready");
    ProcessResult result;
    if (loudnorm) {
      // The two-pass chain reads a file: a channel mode other than "keep"
      // is applied to a copy of the input first.
      std::string source = input_path;
      // Derived from the output path, so the copy lies beside the output: "a_processed.wav" gives
      // "a_processed.wav.channels.wav".
      const std::string reduced_path = output_path + ".channels.wav";
      // Declared before the copy is written, so a throw while decoding, writing or processing
      // still removes it. Its scope also spans the process_voice_ffmpeg call, which needs the file
      // to exist.
      RemoveOnExit remove_reduced({reduced_path});
      if (delivery.channels != "keep") {
        DecodedAudio audio = decode_audio_file(input_path);
        apply_channel_mode(audio, delivery.channels);
        write_wav(audio, reduced_path);
        source = reduced_path;
      }
      // Takes no target_lufs, target_mode, true peak or target measure: with "loudnorm" those
      // fields are still checked above but do not reach the engine. The source name is passed
      // separately because `source` may be the reduced copy.
      result = processor->process_voice_ffmpeg(source, output_path, nr_amount, comp_amount, eq_amount, on_stage,
                                               delivery.source_name, delivery.rule);
    } else {
      // The channel mode travels inside `delivery`, so this chain reads the original input without
      // a copy.
      result = processor->process_voice(input_path, output_path, nr_amount, comp_amount, eq_amount, target_lufs,
                                        target_mode, on_stage, delivery);
    }
    // The measurements go out as headers, which a browser script from another origin can read only
    // if Access-Control-Expose-Headers names them. A result without a report gives "report": null.
    return JobOutcome{HeaderList{
                          {"X-Measured-Lufs", float_repr(result.measured_lufs)},
                          {"X-Gain-Db", float_repr(result.gain_db)},
                          {"Access-Control-Expose-Headers", "X-Measured-Lufs, X-Gain-Db"},
                      },
                      nlohmann::json{{"warnings", result.warnings},
                                     {"report", result.report ? loudness_report_json(*result.report) : nullptr}}};
  };
  // Moves the directory and the stored file out of the request, so this comes last, after every
  // field and the file name have been read.
  const std::string job_id = start_job(service.jobs, std::move(request.temp_dir), std::move(upload->second.file),
                                       "_processed.wav", "Error during voice processing", std::move(work));
  return Response::json(202, nlohmann::json{{"job_id", job_id}});
}

}  // namespace quorlen::service
