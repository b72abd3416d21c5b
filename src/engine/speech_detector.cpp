// Silero VAD on plain tensor operations, the speech-timestamp routine, and
// the engine's _detect_speech.
#include "speech_detector.h"

#include <torch/script.h>
#include <torch/torch.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>

#include "quorlen.h"

namespace quorlen {

namespace {

constexpr int CONTEXT = 64;            // samples of the previous window in front of each window
constexpr int HIDDEN = 128;            // LSTM width
constexpr int GATES = 4 * HIDDEN;      // i, f, g, o
constexpr int64_t CHUNK_WINDOWS = 2048;  // windows per batched front-end pass (bounds memory)

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

struct SpeechDetector::Weights {
  torch::Tensor basis;  // [258, 1, 256] STFT basis (real rows 0..128, imaginary 129..257)
  torch::Tensor enc_w[4];
  torch::Tensor enc_b[4];
  torch::Tensor w_ih;     // [512, 128]
  torch::Tensor bias;     // [512] b_ih + b_hh
  std::vector<float> w_hh_t;  // [128][512]: W_hh transposed, for the sequential cell
  torch::Tensor out_w;    // [128, 1]
  torch::Tensor out_b;    // [1]
};

SpeechDetector::SpeechDetector(const std::string& jit_path) : jit_path_(jit_path) {
  std::map<std::string, torch::Tensor> named;
  try {
    torch::jit::Module module = torch::jit::load(jit_path);
    for (const auto& p : module.named_parameters(/*recurse=*/true)) named[p.name] = p.value;
    for (const auto& b : module.named_buffers(/*recurse=*/true)) named[b.name] = b.value;
  } catch (const c10::Error& e) {
    throw std::runtime_error("cannot load '" + jit_path + "': " + e.what_without_backtrace());
  }
  auto get = [&](const std::string& name, std::vector<int64_t> shape) {
    auto it = named.find(name);
    if (it == named.end())
      throw std::runtime_error("cannot load '" + jit_path + "': the model has no tensor '" + name + "'");
    torch::Tensor t = it->second.detach().to(torch::kFloat32).contiguous().clone();
    if (t.sizes() != c10::IntArrayRef(shape))
      throw std::runtime_error("cannot load '" + jit_path + "': tensor '" + name + "' has an unexpected shape");
    return t;
  };

  auto w = std::make_unique<Weights>();
  w->basis = get("_model.stft.forward_basis_buffer", {258, 1, 256});
  const int64_t enc_shapes[4][2] = {{128, 129}, {64, 128}, {64, 64}, {128, 64}};
  for (int k = 0; k < 4; ++k) {
    const std::string base = "_model.encoder." + std::to_string(k) + ".reparam_conv.";
    w->enc_w[k] = get(base + "weight", {enc_shapes[k][0], enc_shapes[k][1], 3});
    w->enc_b[k] = get(base + "bias", {enc_shapes[k][0]});
  }
  w->w_ih = get("_model.decoder.rnn.weight_ih", {GATES, HIDDEN});
  const torch::Tensor w_hh = get("_model.decoder.rnn.weight_hh", {GATES, HIDDEN});
  w->bias = get("_model.decoder.rnn.bias_ih", {GATES}) + get("_model.decoder.rnn.bias_hh", {GATES});
  const torch::Tensor wt = w_hh.t().contiguous();
  w->w_hh_t.assign(wt.data_ptr<float>(), wt.data_ptr<float>() + GATES * HIDDEN);
  w->out_w = get("_model.decoder.decoder.2.weight", {1, HIDDEN, 1}).reshape({HIDDEN, 1}).contiguous();
  w->out_b = get("_model.decoder.decoder.2.bias", {1});
  weights_ = std::move(w);
}

SpeechDetector::~SpeechDetector() = default;

void SpeechDetector::set_torch_threads(int n) { torch::set_num_threads(std::max(1, n)); }

std::vector<float> SpeechDetector::window_probabilities(const float* samples, std::size_t n) const {
  const Weights& w = *weights_;
  const int64_t total = static_cast<int64_t>((n + WINDOW_SAMPLES - 1) / WINDOW_SAMPLES);
  std::vector<float> probs(static_cast<std::size_t>(total));
  if (total == 0) return probs;

  c10::InferenceMode guard;
  const int stride[4] = {1, 2, 2, 1};
  // Recurrent state of this call only.
  std::vector<float> h(HIDDEN, 0.0f), c(HIDDEN, 0.0f), g(GATES);
  std::vector<float> chunk_input;

  for (int64_t w0 = 0; w0 < total; w0 += CHUNK_WINDOWS) {
    const int64_t m = std::min(CHUNK_WINDOWS, total - w0);
    // Context + windows of this chunk as one contiguous run of samples,
    // zeros before the file's start and after its end.
    chunk_input.assign(static_cast<std::size_t>(CONTEXT + m * WINDOW_SAMPLES), 0.0f);
    const int64_t first = w0 * WINDOW_SAMPLES - CONTEXT;
    for (int64_t i = 0; i < static_cast<int64_t>(chunk_input.size()); ++i) {
      const int64_t s = first + i;
      if (s >= 0 && s < static_cast<int64_t>(n)) chunk_input[static_cast<std::size_t>(i)] = samples[s];
    }
    torch::Tensor x = torch::from_blob(chunk_input.data(), {static_cast<int64_t>(chunk_input.size())}, torch::kFloat32);
    x = x.unfold(0, CONTEXT + WINDOW_SAMPLES, WINDOW_SAMPLES).unsqueeze(1);  // [m, 1, 576]
    x = torch::reflection_pad1d(x, {0, CONTEXT});                              // [m, 1, 640]
    torch::Tensor spec = torch::conv1d(x, w.basis, {}, /*stride=*/128);        // [m, 258, 4]
    torch::Tensor re = spec.slice(1, 0, 129), im = spec.slice(1, 129, 258);
    x = torch::sqrt(re * re + im * im);                                        // [m, 129, 4]
    for (int k = 0; k < 4; ++k) x = torch::relu(torch::conv1d(x, w.enc_w[k], w.enc_b[k], stride[k], 1));
    const torch::Tensor feat = x.reshape({m, HIDDEN});                         // [m, 128]
    const torch::Tensor xg = torch::addmm(w.bias, feat, w.w_ih.t()).contiguous();  // [m, 512]
    torch::Tensor hs = torch::empty({m, HIDDEN}, torch::kFloat32);

    const float* xgp = xg.data_ptr<float>();
    float* hsp = hs.data_ptr<float>();
    const float* wt = w.w_hh_t.data();
    for (int64_t t = 0; t < m; ++t) {
      std::copy(xgp + t * GATES, xgp + (t + 1) * GATES, g.begin());
      for (int j = 0; j < HIDDEN; ++j) {
        const float hj = h[j];
        const float* col = wt + j * GATES;
        for (int r = 0; r < GATES; ++r) g[r] += hj * col[r];
      }
      for (int u = 0; u < HIDDEN; ++u) {
        const float ig = sigmoid(g[u]);
        const float fg = sigmoid(g[HIDDEN + u]);
        const float gg = std::tanh(g[2 * HIDDEN + u]);
        const float og = sigmoid(g[3 * HIDDEN + u]);
        c[u] = fg * c[u] + ig * gg;
        h[u] = og * std::tanh(c[u]);
      }
      std::copy(h.begin(), h.end(), hsp + t * HIDDEN);
    }
    const torch::Tensor p = torch::sigmoid(torch::addmm(w.out_b, torch::relu(hs), w.out_w)).contiguous();
    std::copy(p.data_ptr<float>(), p.data_ptr<float>() + m, probs.begin() + w0);
  }
  return probs;
}

std::vector<float> SpeechDetector::scripted_window_probabilities(const float* samples, std::size_t n) const {
  std::vector<float> probs;
  try {
    c10::InferenceMode guard;
    torch::jit::Module module = torch::jit::load(jit_path_);
    module.eval();
    module.get_method("reset_states")({});
    std::vector<float> window(WINDOW_SAMPLES);
    for (std::size_t pos = 0; pos < n; pos += WINDOW_SAMPLES) {
      const std::size_t len = std::min<std::size_t>(WINDOW_SAMPLES, n - pos);
      std::fill(window.begin(), window.end(), 0.0f);
      std::copy(samples + pos, samples + pos + len, window.begin());
      torch::Tensor x = torch::from_blob(window.data(), {1, WINDOW_SAMPLES}, torch::kFloat32).clone();
      const torch::Tensor out = module.forward({x, static_cast<int64_t>(SAMPLE_RATE)}).toTensor();
      probs.push_back(out.reshape({-1})[0].item<float>());
    }
  } catch (const c10::Error& e) {
    throw std::runtime_error("speech model '" + jit_path_ + "' failed: " + e.what_without_backtrace());
  }
  return probs;
}

std::vector<SpeechDetector::Span> SpeechDetector::timestamps_from_probabilities(const std::vector<float>& probs,
                                                                                std::size_t n, double threshold,
                                                                                int sampling_rate) {
  // The routine's sample counts, kept as floating point as it keeps them.
  const double sr = sampling_rate;
  const double window = WINDOW_SAMPLES;
  const double neg_threshold = std::max(threshold - 0.15, 0.01);
  const double min_speech = sr * 250 / 1000;
  const double pad = sr * 30 / 1000;
  const double min_silence = sr * 100 / 1000;
  const double min_silence_at_max = sr * 98 / 1000;
  const double max_speech = std::numeric_limits<double>::infinity();  // sr * inf - window - 2 * pad
  (void)window;
  const double length = static_cast<double>(n);

  struct Open {
    double start = 0, end = 0;
  };
  std::vector<Open> speeches;
  std::vector<std::pair<double, double>> candidates;  // (temp_end, silence length)
  bool triggered = false;
  Open current;
  double temp_end = 0, prev_end = 0, next_start = 0;

  for (std::size_t i = 0; i < probs.size(); ++i) {
    const double p = probs[i];
    const double cur = static_cast<double>(i) * WINDOW_SAMPLES;
    if (p >= threshold && temp_end != 0) {
      const double silence = cur - temp_end;
      if (silence > min_silence_at_max) candidates.emplace_back(temp_end, silence);
      temp_end = 0;
      if (next_start < prev_end) next_start = cur;
    }
    if (p >= threshold && !triggered) {
      triggered = true;
      current = Open{cur, 0};
      continue;
    }
    if (triggered && cur - current.start > max_speech) {
      if (!candidates.empty()) {
        auto best = candidates.begin();
        for (auto it = candidates.begin(); it != candidates.end(); ++it)
          if (it->second > best->second) best = it;
        current.end = best->first;
        speeches.push_back(current);
        current = Open{best->first + best->second, 0};
        prev_end = next_start = temp_end = 0;
        candidates.clear();
      } else if (prev_end != 0) {
        current.end = prev_end;
        speeches.push_back(current);
        if (next_start < prev_end) {
          triggered = false;
          current = Open{};
        } else {
          current = Open{next_start, 0};
        }
        prev_end = next_start = temp_end = 0;
        candidates.clear();
      } else {
        current.end = cur;
        speeches.push_back(current);
        current = Open{};
        prev_end = next_start = temp_end = 0;
        triggered = false;
        candidates.clear();
        continue;
      }
    }
    if (p < neg_threshold && triggered) {
      if (temp_end == 0) temp_end = cur;
      if (cur - temp_end < min_silence) continue;
      current.end = temp_end;
      if (current.end - current.start > min_speech) speeches.push_back(current);
      current = Open{};
      prev_end = next_start = temp_end = 0;
      triggered = false;
      continue;
    }
  }
  if (triggered && length - current.start > min_speech) {
    current.end = length;
    speeches.push_back(current);
  }

  for (std::size_t i = 0; i < speeches.size(); ++i) {
    Open& s = speeches[i];
    if (i == 0) s.start = std::trunc(std::max(0.0, s.start - pad));
    if (i + 1 < speeches.size()) {
      Open& next = speeches[i + 1];
      const double gap = next.start - s.end;
      if (gap < 2 * pad) {
        const double half = std::floor(gap / 2);
        s.end = std::trunc(s.end + half);
        next.start = std::trunc(std::max(0.0, next.start - half));
      } else {
        s.end = std::trunc(std::min(length, s.end + pad));
        next.start = std::trunc(std::max(0.0, next.start - pad));
      }
    } else {
      s.end = std::trunc(std::min(length, s.end + pad));
    }
  }

  std::vector<Span> out;
  out.reserve(speeches.size());
  for (const Open& s : speeches) out.push_back(Span{static_cast<int64_t>(s.start), static_cast<int64_t>(s.end)});
  return out;
}

std::vector<SpeechDetector::Span> SpeechDetector::speech_timestamps(const float* samples, std::size_t n,
                                                                    double threshold, int sampling_rate) const {
  if (sampling_rate == SAMPLE_RATE) {
    return timestamps_from_probabilities(window_probabilities(samples, n), n, threshold, sampling_rate);
  }
  // Multiples of 16 kHz are decimated to 16 kHz and the spans scaled back.
  if (sampling_rate > SAMPLE_RATE && sampling_rate % SAMPLE_RATE == 0) {
    const std::size_t step = static_cast<std::size_t>(sampling_rate / SAMPLE_RATE);
    std::vector<float> decimated;
    decimated.reserve(n / step + 1);
    for (std::size_t i = 0; i < n; i += step) decimated.push_back(samples[i]);
    auto spans = timestamps_from_probabilities(window_probabilities(decimated.data(), decimated.size()),
                                               decimated.size(), threshold, SAMPLE_RATE);
    for (Span& s : spans) {
      s.start *= static_cast<int64_t>(step);
      s.end *= static_cast<int64_t>(step);
    }
    return spans;
  }
  throw std::invalid_argument("speech detection supports 16000 Hz and its multiples, not " +
                              std::to_string(sampling_rate) + " Hz");
}

std::vector<SpeechRegion> Quorlen::_detect_speech(const DecodedAudio& audio) const {
  const DecodedAudio converted = resample(to_mono(audio), vad_sample_rate);
  const SampleBuffer samples = _segment_to_float_array(converted);
  const auto spans = _vad_model->speech_timestamps(samples.data.data(), samples.data.size(), vad_threshold,
                                                   vad_sample_rate);
  std::vector<SpeechRegion> regions;
  regions.reserve(spans.size());
  for (const auto& s : spans)
    regions.push_back(SpeechRegion{SpeechDetector::position_to_ms(s.start, vad_sample_rate),
                                   SpeechDetector::position_to_ms(s.end, vad_sample_rate)});
  return regions;
}

}  // namespace quorlen
