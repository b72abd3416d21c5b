// Per-file work of the batch commands.
#include "cli/file_tasks.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/output_format.h"
#include "engine/audio/decode.h"
#include "engine/audio/pcm.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/job_context.h"
#include "engine/base/process_runner.h"
#include "engine/base/remove_on_exit.h"
#include "engine/chains/analysis.h"
#include "engine/chains/channel_mode.h"
#include "engine/loudness/bwf.h"
#include "engine/loudness/delivery_report.h"
#include "engine/quorlen.h"

namespace fs = std::filesystem;

namespace quorlen::cli {
namespace {

// Where in a file's work each stage text of the engine begins and ends, as
// fractions of the whole (the detection and the filter run take most of the
// time). Within a stage that runs ffmpeg, the engine reports how far it is.
struct StageSpan {
  double begin, end;
};
const std::map<std::string, StageSpan>& stage_spans() {
  static const std::map<std::string, StageSpan> F = {
      {"Загрузка аудио…", {0.0, 0.05}},
      {"Определение речи (VAD)…", {0.05, 0.35}},
      {"Анализ шумового пола…", {0.35, 0.38}},
      {"Предварительная нормализация (gain staging)…", {0.38, 0.42}},
      {"Шумоподавление, компрессия, EQ (ffmpeg)…", {0.42, 0.82}},
      {"Замер громкости (loudnorm pass 1)…", {0.42, 0.65}},
      {"Применение цепочки и нормализация…", {0.65, 1.0}},
      {"Измерение громкости после обработки…", {0.82, 0.85}},
      {"Измерение пикового уровня после обработки…", {0.82, 0.85}},
      {"True-peak safe лимитер…", {0.85, 1.0}},
      {"Загрузка модели…", {0.0, 0.1}},
      {"Разделение источников…", {0.1, 0.95}},
      {"Сохранение результата…", {0.95, 1.0}},
  };
  return F;
}

// The file's progress as the engine reports it: the current stage, and the
// share of it done.
class FileProgress {
 public:
  explicit FileProgress(const TaskContext& ctx) : ctx_(ctx) {}
  // The stage `text` begins, within the part [from, to) of the file's work.
  void stage(double from, double to, const std::string& text) {
    const auto it = stage_spans().find(text);
    const StageSpan s = it == stage_spans().end() ? StageSpan{0.0, 0.0} : it->second;
    std::lock_guard<std::mutex> lock(mutex_);
    begin_ = from + (to - from) * s.begin;
    end_ = from + (to - from) * s.end;
    text_ = text;
    if (ctx_.on_progress) ctx_.on_progress(begin_, text_);
  }
  // `share` of the current stage done (from the engine's progress).
  void within(double share) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ctx_.on_progress) ctx_.on_progress(begin_ + (end_ - begin_) * share, text_);
  }

 private:
  const TaskContext& ctx_;
  std::mutex mutex_;  // the engine may report from a helper thread
  double begin_ = 0.0, end_ = 0.0;
  std::string text_;
};

constexpr double CHAIN_END = 0.9;  // the rest is the QC measurement
const char* const MEASURING = "QC measurement";
const char* const ANALYSING = "analysis";

// A stage callback for the part [from, to) of the file's work that ends the
// work at the next stage once the batch is cancelled.
StageCallback stage_reporter(const TaskContext& ctx, FileProgress& progress, double from, double to) {
  return [&ctx, &progress, from, to](const std::string& text) {
    if (ctx.cancelled.load()) throw Cancelled();
    progress.stage(from, to, text);
  };
}

// Hands the file's job to TaskContext::on_job for as long as it runs.
class TrackedJob {
 public:
  TrackedJob(const TaskContext& ctx, JobContext& job) : ctx_(ctx) {
    if (ctx_.on_job) ctx_.on_job(&job);
  }
  ~TrackedJob() {
    if (ctx_.on_job) ctx_.on_job(nullptr);
  }
  TrackedJob(const TrackedJob&) = delete;
  TrackedJob& operator=(const TrackedJob&) = delete;

 private:
  const TaskContext& ctx_;
};

void progress(const TaskContext& ctx, double fraction, const std::string& text) {
  if (ctx.cancelled.load()) throw Cancelled();
  if (ctx.on_progress) ctx.on_progress(fraction, text);
}

AnalysisFigures analyse(const Quorlen& engine, const std::string& path) {
  const DecodedAudio audio = decode_audio_file(path);
  const voice_analysis::SpeechPieces pieces = voice_analysis::split_speech_pieces(audio, engine._detect_speech(audio));
  AnalysisFigures a;
  a.speech_lufs = engine._measure_loudness(pieces.speech);
  a.noise_lufs = engine._measure_loudness(pieces.non_speech);
  const bool has_speech = !pieces.speech.empty();
  a.speech_peak_dbfs = has_speech ? peak_dbfs(concat(pieces.speech)) : -INFINITY;
  a.nr_amount = voice_analysis::noise_reduction_amount(a.speech_lufs, a.noise_lufs);
  a.comp_amount = voice_analysis::compression_amount(has_speech, a.speech_peak_dbfs, a.speech_lufs);
  a.eq_amount = voice_analysis::round_to_hundredths(voice_analysis::EQ_AMOUNT);
  return a;
}

// What a delivery depends on besides the input: a file delivered with other
// settings is not taken by --skip-existing.
nlohmann::json delivery_settings(const CliOptions& o, const DeliveryRule& rule) {
  const nlohmann::json ceiling = rule.max_true_peak_dbtp ? nlohmann::json(*rule.max_true_peak_dbtp) : nullptr;
  nlohmann::json s = {{"rule", o.rule},
                      {"max_true_peak_dbtp", ceiling},
                      {"measure", rule.measure},
                      {"chain", o.chain == Chain::voice ? "voice" : "loudnorm"},
                      {"channels", o.channels},
                      {"isolate", o.isolate},
                      {"mp3", o.mp3}};
  if (rule.target_lufs) s["target_lufs"] = *rule.target_lufs;
  if (o.peak_db) s["peak_db"] = *o.peak_db;
  if (o.suggest)
    s["suggest"] = true;
  else
    s["amounts"] = {o.nr_amount, o.comp_amount, o.eq_amount};
  return s;
}

std::optional<FileOutcome> finished_delivery(const PlannedFile& file, const nlohmann::json& settings) {
  std::error_code ec;
  if (!fs::is_regular_file(file.output_wav, ec) || !fs::is_regular_file(file.report_path, ec)) return std::nullopt;
  if (!file.output_mp3.empty() && !fs::is_regular_file(file.output_mp3, ec)) return std::nullopt;
  try {
    std::ifstream in(file.report_path);
    FileOutcome o = outcome_from_json(nlohmann::json::parse(in));
    if (o.input != file.input || o.settings != settings || o.status == FileStatus::error) return std::nullopt;
    return o;
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable report: the file is redone
  }
}

void judge_into(FileOutcome& o, const DeliveryRule& rule) {
  o.verdict = judge_delivery(o.figures->stats, rule);
  o.status = o.verdict->passed ? FileStatus::passed : FileStatus::failed;
  o.failures = failure_texts(*o.verdict);
}

// The two-pass chain reads its input from a file: the input with its
// channels reduced by `mode`, written to `path`.
void write_channel_reduced(const std::string& input, const std::string& mode, const std::string& path) {
  DecodedAudio audio = decode_audio_file(input);
  apply_channel_mode(audio, mode);
  write_wav(audio, path);
}

}  // namespace

std::string partial_name(const std::string& final_path) {
  const fs::path p(final_path);
  // The extension stays last: ffmpeg picks its output format by it.
  return (p.parent_path() / ("." + p.stem().string() + ".part" + p.extension().string())).string();
}

FileOutcome process_file(const PlannedFile& file, const TaskContext& ctx, bool* skipped) {
  const CliOptions& o = ctx.options;
  const DeliveryRule rule = effective_rule(o);
  FileOutcome out;
  out.input = file.input;
  out.rule = o.rule;
  out.settings = delivery_settings(o, rule);
  if (skipped) *skipped = false;

  if (o.skip_existing) {
    if (std::optional<FileOutcome> done = finished_delivery(file, out.settings)) {
      if (skipped) *skipped = true;
      return *done;
    }
  }

  const std::string wav_part = partial_name(file.output_wav);
  const std::string mp3_part = file.output_mp3.empty() ? "" : partial_name(file.output_mp3);
  const std::string isolated_part = partial_name(fs::path(file.output_wav).replace_extension(".isolated.wav").string());
  const std::string reduced_part = partial_name(fs::path(file.output_wav).replace_extension(".channels.wav").string());
  RemoveOnExit partials({wav_part, mp3_part, isolated_part, reduced_part});
  FileProgress file_progress(ctx);
  // The engine checks this job at its stages and while a child runs, and
  // reports how far its ffmpeg runs are.
  JobContext job([&file_progress](double share) { file_progress.within(share); });
  JobScope job_scope(job);
  const TrackedJob tracked(ctx, job);
  try {
    progress(ctx, 0.0, "");
    fs::create_directories(fs::path(file.output_wav).parent_path());

    double nr = o.nr_amount, comp = o.comp_amount, eq = o.eq_amount;
    double chain_from = 0.0;
    if (o.suggest) {
      progress(ctx, 0.0, ANALYSING);
      const AnalysisFigures a = analyse(ctx.engine, file.input);
      nr = a.nr_amount;
      comp = a.comp_amount;
      eq = a.eq_amount;
      out.analysis = a;
      chain_from = 0.1;
    }
    std::string source = file.input;
    if (o.isolate) {
      ctx.engine.isolate_voice(file.input, isolated_part, stage_reporter(ctx, file_progress, chain_from, 0.5));
      source = isolated_part;
      chain_from = 0.5;
    }
    const StageCallback on_stage = stage_reporter(ctx, file_progress, chain_from, CHAIN_END);
    // The delivered file's chunk names the input as the user gave it, and
    // the rule when the engine's rule is applied unchanged (else the target).
    const std::string source_name = source_file_name(file.input);
    DeliveryOptions delivery;
    delivery.true_peak_dbtp = rule.max_true_peak_dbtp;
    delivery.target_measure = rule.measure;
    delivery.channels = o.channels;
    delivery.rule = unchanged_rule(o);
    delivery.source_name = source_name;
    ProcessResult r;
    if (o.chain == Chain::loudnorm) {
      if (o.channels != "keep") {
        write_channel_reduced(source, o.channels, reduced_part);
        source = reduced_part;
      }
      r = ctx.engine.process_voice_ffmpeg(source, wav_part, nr, comp, eq, on_stage, source_name);
    } else if (o.peak_db) {
      r = ctx.engine.process_voice(source, wav_part, nr, comp, eq, *o.peak_db, "peak_db", on_stage, delivery);
    } else {
      r = ctx.engine.process_voice(source, wav_part, nr, comp, eq, *rule.target_lufs, "lufs", on_stage, delivery);
    }
    out.measured_lufs = r.measured_lufs;
    out.gain_db = r.gain_db;
    out.warnings = r.warnings;

    progress(ctx, CHAIN_END, MEASURING);
    out.figures = measure_file(ctx.engine, wav_part);
    if (o.chain == Chain::loudnorm && source != file.input && r.report) {
      // That chain names the chunk after the file it read: an intermediate.
      write_bext_chunk(wav_part, delivery_bext(*r.report, source_name, out.figures->frame_rate,
                                               wav_bits_per_sample(wav_part), out.figures->channels));
    }
    judge_into(out, rule);
    if (!mp3_part.empty()) {
      // Without the WAV's tags: its broadcast chunk's origination time
      // would make the same delivery differ from run to run.
      run_process(
          {"ffmpeg", "-y", "-i", wav_part, "-map_metadata", "-1", "-codec:a", "libmp3lame", "-b:a", "320k", mp3_part});
      fs::rename(mp3_part, file.output_mp3);
      out.output_mp3 = file.output_mp3;
    }
    fs::rename(wav_part, file.output_wav);
    out.output = file.output_wav;
    write_text_file(file.report_path, to_json(out).dump(2) + "\n");
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (ctx.cancelled.load()) throw Cancelled();  // OperationCancelled, or a child ended by the cancellation
    out.status = FileStatus::error;
    out.error = e.what();
    out.figures.reset();
    out.verdict.reset();
    out.failures.clear();
    out.output.clear();
    out.output_mp3.clear();
  }
  return out;
}

FileOutcome report_file(const PlannedFile& file, const TaskContext& ctx) {
  FileOutcome out;
  out.input = file.input;
  out.rule = ctx.options.rule;
  try {
    progress(ctx, 0.0, MEASURING);
    out.figures = measure_file(ctx.engine, file.input);
    judge_into(out, effective_rule(ctx.options));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    out.status = FileStatus::error;
    out.error = e.what();
    out.figures.reset();
  }
  return out;
}

FileOutcome analyze_file(const PlannedFile& file, const TaskContext& ctx) {
  FileOutcome out;
  out.input = file.input;
  try {
    progress(ctx, 0.0, ANALYSING);
    out.analysis = analyse(ctx.engine, file.input);
    out.status = FileStatus::passed;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    out.status = FileStatus::error;
    out.error = e.what();
  }
  return out;
}

}  // namespace quorlen::cli
