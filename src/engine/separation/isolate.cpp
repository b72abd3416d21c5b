// Voice isolation: the vocal source of the htdemucs separator, saved as a
// 24-bit WAV file at the recording's own rate and level.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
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

// Stops the decoding of a recording of more than two channels at its first
// block: FFmpeg downmixes it first.
struct NeedsDownmix {};

// The recording held once, as float32 at the model's rate: decoded,
// resampled and converted block by block, so that no whole-length integer
// copy exists next to it.
struct Recording {
  torch::Tensor wave;  // (channels, frames): a view of interleaved storage
  int file_rate = 0;
  int64_t file_frames = 0;  // at the file's own rate
};

Recording decode_at_rate(const std::string& path, int rate, bool allow_downmix) {
  auto samples = std::make_unique<std::vector<float>>();
  std::unique_ptr<BlockResampler> resampler;
  std::vector<int32_t> resampled;
  int channels = 0, file_rate = 0, width = 4;
  float unit = 0.0f;
  // Full scale 1.0: a power of two, so the products are exact.
  auto append = [&](const int32_t* in, std::size_t count) {
    const std::size_t at = samples->size();
    samples->resize(at + count);
    float* out = samples->data() + at;
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]) * unit;
  };
  // Resampling may overshoot the range of samples narrower than 4 bytes;
  // they are limited to it as the whole-recording resampler does.
  auto append_resampled = [&] {
    if (width < 4) {
      const double full = width_scale(width);
      const auto lo = static_cast<int32_t>(-full), hi = static_cast<int32_t>(full - 1);
      for (int32_t& v : resampled) v = std::clamp(v, lo, hi);
    }
    append(resampled.data(), resampled.size());
    resampled.clear();
  };
  const int64_t frames = decode_audio_file_blocks(path, [&](const DecodedAudio& block, int64_t declared) {
    if (channels == 0) {
      if (block.channels > 2 && allow_downmix) throw NeedsDownmix{};
      channels = block.channels;
      file_rate = block.frame_rate;
      width = block.sample_width;
      unit = static_cast<float>(1.0 / width_scale(width));
      // The container's count is an estimate: a second of room for it.
      if (declared > 0) {
        const auto expected = static_cast<std::size_t>(static_cast<double>(declared) * rate / file_rate) + rate;
        samples->reserve(expected * static_cast<std::size_t>(channels));
      }
      if (file_rate != rate) resampler = std::make_unique<BlockResampler>(channels, file_rate, rate);
    }
    if (resampler) {
      resampler->add(block.samples.data(), block.frame_count(), resampled);
      append_resampled();
    } else {
      append(block.samples.data(), block.samples.size());
    }
  });
  if (resampler) {
    resampler->finish(resampled);
    append_resampled();
  }
  Recording r;
  r.file_rate = file_rate;
  r.file_frames = frames;
  if (frames == 0 || channels == 0 || samples->empty()) return r;
  const auto held = static_cast<int64_t>(samples->size() / static_cast<std::size_t>(channels));
  std::vector<float>* store = samples.release();
  r.wave = torch::from_blob(
               store->data(), {held, channels}, [store](void*) { delete store; },
               torch::TensorOptions().dtype(torch::kFloat))
               .t();
  return r;
}

// Decodes the recording; more than two channels are downmixed to stereo by
// FFmpeg, which knows the channel layout, through a scratch file named after
// the output path.
Recording read_recording(const std::string& input_path, const std::string& output_path, int rate) {
  try {
    return decode_at_rate(input_path, rate, /*allow_downmix=*/true);
  } catch (const NeedsDownmix&) {
  }
  ScopedRemove scratch{output_path + ".stereo.wav"};
  create_private_file(scratch.path);
  run_process(ffmpeg_command({"file:" + input_path}, {"-vn", "-ac", "2", "-c:a", "pcm_s32le", "file:" + scratch.path}));
  return decode_at_rate(scratch.path, rate, /*allow_downmix=*/false);
}

// Frames of the output handled at a time.
constexpr int64_t BLOCK_FRAMES = int64_t{1} << 16;

// Resamples float32 (channels, n) audio from `from` Hz to `to` Hz through the
// audio-file layer (32-bit integer samples with headroom for the filter's
// overshoot), block by block, into interleaved floats cut or zero-padded to
// exactly `frames` frames. Only the result is held whole.
std::vector<float> resample_interleaved(const torch::Tensor& wave, int from, int to, int64_t frames) {
  const int64_t n = wave.size(1);
  const int channels = static_cast<int>(wave.size(0));
  double peak = 0.0;
  for (int64_t f0 = 0; f0 < n; f0 += BLOCK_FRAMES) {
    peak = std::max(peak, wave.slice(1, f0, std::min(n, f0 + BLOCK_FRAMES)).abs().max().item<double>());
  }
  const double headroom = 2.0 * std::max(1.0, peak);
  const double scale = width_scale(4) / headroom;
  std::vector<float> out(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels), 0.0f);
  const auto out_samples = static_cast<int64_t>(out.size());
  int64_t filled = 0;  // samples of `out` written
  std::vector<int32_t> ints;
  auto take = [&] {
    const int64_t count = std::min<int64_t>(static_cast<int64_t>(ints.size()), out_samples - filled);
    if (count > 0) {
      torch::Tensor back =
          torch::from_blob(ints.data(), {count}, torch::TensorOptions().dtype(torch::kInt)).to(torch::kFloat) / scale;
      std::copy_n(back.data_ptr<float>(), count, out.data() + filled);
      filled += count;
    }
    ints.clear();
  };
  BlockResampler resampler(channels, from, to);
  for (int64_t f0 = 0; f0 < n; f0 += BLOCK_FRAMES) {
    const int64_t f1 = std::min(n, f0 + BLOCK_FRAMES);
    // |wave * scale| <= 2^30: no clamping needed.
    torch::Tensor block = (wave.slice(1, f0, f1).t() * scale).round().to(torch::kInt).contiguous();
    resampler.add(block.data_ptr<int32_t>(), static_cast<std::size_t>(f1 - f0), ints);
    take();
  }
  resampler.finish(ints);
  take();
  return out;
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

  Recording recording = read_recording(input_path, output_path, config.samplerate);
  const int file_rate = recording.file_rate;
  const int64_t frames = recording.file_frames;
  if (frames == 0 || !recording.wave.defined()) {
    throw std::runtime_error("'" + input_path + "' holds no audio samples");
  }
  // The model was trained at its own rate: the recording was resampled to
  // it while decoding, and the vocal is saved at the file's.
  torch::Tensor wave = std::move(recording.wave);
  // Mono is separated as two equal channels: a view, not a copy.
  const bool mono = wave.size(0) == 1;
  const int64_t held = wave.size(1);

  const auto [mean, scale] = separation::normalisation_of(mono ? wave.expand({2, held}) : wave);
  wave.sub_(mean).div_(scale);
  if (mono) wave = wave.expand({2, held});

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
  std::vector<float> resampled;
  torch::Tensor interleaved;
  std::span<float> samples;
  if (file_rate != config.samplerate) {
    resampled = resample_interleaved(vocal, config.samplerate, file_rate, frames);
    samples = resampled;
  } else {
    interleaved = vocal.t().contiguous();
    samples = {interleaved.data_ptr<float>(), static_cast<std::size_t>(interleaved.numel())};
  }
  vocal = torch::Tensor();
  fit_to_full_scale(samples);
  write_wav24(output_path, samples, 2, file_rate);
  return output_path;
}

}  // namespace quorlen
