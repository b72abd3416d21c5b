// Voice isolation: the vocal source of the htdemucs separator, saved as a
// 24-bit WAV file at the recording's own rate and level.

#include <cmath>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/audio/decode.h"
#include "engine/audio/resample.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/job_context.h"
#include "engine/base/libtorch.h"
#include "engine/base/private_file.h"
#include "engine/base/process_runner.h"
#include "engine/base/resource_dir.h"
#include "engine/separation/apply.h"
#include "engine/separation/block_cache.h"
#include "engine/separation/htdemucs_model.h"
#include "engine/separation/isolate.h"
#include "engine/separation/weight_file.h"

namespace quorlen {

namespace {

namespace fs = std::filesystem;
using separation::HtdemucsModel;

// Removes a path when it goes out of scope.
struct ScopedRemove {
  std::string path;
  ~ScopedRemove() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// Decodes the recording; more than two channels are downmixed to stereo by
// FFmpeg, which knows the channel layout, through a scratch file named after
// the output path.
DecodedAudio read_recording(const std::string& input_path, const std::string& output_path) {
  DecodedAudio audio = decode_audio_file(input_path);
  if (audio.channels <= 2) return audio;
  ScopedRemove scratch{output_path + ".stereo.wav"};
  create_private_file(scratch.path);
  run_process(ffmpeg_command({"file:" + input_path}, {"-vn", "-ac", "2", "-c:a", "pcm_s32le", "file:" + scratch.path}));
  return decode_audio_file(scratch.path);
}

// (channels, frames) float32, full scale 1.0, in one pass over the samples
// (no whole-length intermediate copy).
torch::Tensor to_tensor(const DecodedAudio& audio) {
  const auto frames = static_cast<int64_t>(audio.frame_count());
  const int64_t channels = audio.channels;
  torch::Tensor t = torch::empty({channels, frames}, torch::kFloat);
  const float unit = static_cast<float>(1.0 / width_scale(audio.sample_width));  // a power of two: exact
  const int32_t* in = audio.samples.data();
  float* out = t.data_ptr<float>();
  at::parallel_for(0, frames, int64_t{1} << 16, [&](int64_t begin, int64_t end) {
    for (int64_t c = 0; c < channels; ++c) {
      float* row = out + c * frames;
      for (int64_t f = begin; f < end; ++f) row[f] = static_cast<float>(in[f * channels + c]) * unit;
    }
  });
  return t;
}

// Resamples float32 (channels, n) audio from `from` Hz to `to` Hz through the
// audio-file layer (32-bit integer samples with headroom for the filter's
// overshoot), cut or zero-padded to exactly `frames` samples.
torch::Tensor resample_float(const torch::Tensor& wave, int from, int to, int64_t frames) {
  const double headroom = 2.0 * std::max(1.0, wave.abs().max().item<double>());
  const double scale = width_scale(4) / headroom;
  DecodedAudio a;
  a.frame_rate = from;
  a.sample_width = 4;
  a.channels = static_cast<int>(wave.size(0));
  // |wave * scale| <= 2^30: no clamping needed.
  torch::Tensor ints = (wave.t() * scale).round().to(torch::kInt).contiguous();
  a.samples.assign(ints.data_ptr<int32_t>(), ints.data_ptr<int32_t>() + ints.numel());
  ints = torch::Tensor();
  DecodedAudio b = resample(a, to);
  a.samples = {};
  torch::Tensor out = torch::zeros({frames, b.channels}, torch::kFloat);
  const int64_t have = std::min<int64_t>(frames, static_cast<int64_t>(b.frame_count()));
  if (have > 0) {
    out.slice(0, 0, have)
        .copy_(torch::from_blob(b.samples.data(), {have, b.channels}, torch::TensorOptions().dtype(torch::kInt)));
  }
  return (out / scale).t().contiguous();
}

}  // namespace

std::string separation::isolate_voice(const std::string& models_dir, const std::string& input_path,
                                      const std::string& output_path, const StageCallback& on_stage) {
  auto stage = [&](const char* text) { report_stage(on_stage, text); };
  torch::InferenceMode guard;
  // Destroyed after the model: the buffers its forwards reused go back.
  struct ReleaseBlocks {
    ~ReleaseBlocks() { separation::release_block_cache(); }
  } release_blocks;

  // "Загрузка модели…" was sent before the library was loaded
  // (run_isolation, runtime/model_runtime.h).
  const HtdemucsModel model(separation::load_htdemucs_package(require_isolation_weights_in(models_dir)));
  const separation::HtdemucsConfig& config = model.config();
  const int vocals = config.source_index("vocals");

  DecodedAudio audio = read_recording(input_path, output_path);
  const int file_rate = audio.frame_rate;
  const auto frames = static_cast<int64_t>(audio.frame_count());
  if (frames == 0) throw std::runtime_error("'" + input_path + "' holds no audio samples");
  // The model was trained at its own rate: separate there, save at the file's.
  if (file_rate != config.samplerate) audio = resample(audio, config.samplerate);
  torch::Tensor wave = to_tensor(audio);
  audio = DecodedAudio{};
  if (wave.size(0) == 1) wave = wave.repeat({2, 1});

  const auto [mean, scale] = separation::normalisation_of(wave);
  wave.sub_(mean).div_(scale);

  stage("Разделение источников…");
  separation::ApplyOptions options;
  options.shift_offset = separation::default_shift_offset(config.samplerate);
  options.sources = {vocals};
  options.on_progress = [&](const separation::SeparationProgress& p) {
    if (p.state == "start") stage("Разделение источников…");
  };
  // Rises at every stage of every segment, also while segments run at once;
  // a cancelled job stops the forwards in flight at their next stage.
  options.on_work = [](double share) {
    throw_if_cancelled();
    report_progress(share);
  };
  torch::Tensor vocal = separation::apply_htdemucs(model, wave, options)[0];
  wave = torch::Tensor();
  // Back to the recording's level.
  vocal.mul_(scale).add_(mean);

  stage("Сохранение результата…");
  if (file_rate != config.samplerate) vocal = resample_float(vocal, config.samplerate, file_rate, frames);
  torch::Tensor interleaved = vocal.t().contiguous();
  vocal = torch::Tensor();
  std::span<float> samples(interleaved.data_ptr<float>(), static_cast<std::size_t>(interleaved.numel()));
  fit_to_full_scale(samples);
  write_wav24(output_path, samples, 2, file_rate);
  return output_path;
}

}  // namespace quorlen
