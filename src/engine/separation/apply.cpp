#include "engine/separation/apply.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/base/libtorch.h"
#include "engine/base/thread_pools.h"
#include "engine/separation/block_cache.h"

namespace quorlen::separation {

int64_t max_shift(int samplerate) { return static_cast<int64_t>(0.5 * samplerate); }

int64_t default_shift_offset(int samplerate) { return max_shift(samplerate) / 2; }

namespace {

// Segments separated at once at most: each forward of the full-size model
// holds about half a gigabyte of intermediate tensors.
constexpr int MAX_CONCURRENT_SEGMENTS = 8;

// How often the calling thread passes on the work done while it waits for
// segments in flight.
constexpr auto WORK_REPORT_INTERVAL = std::chrono::milliseconds(250);

// Thrown inside a forward whose separation has ended already.
struct Abandoned {};

// Runs produce(k, on_step) for k = 0 .. count-1 on `workers` threads, each
// with `threads_each` intra-op threads, and hands the results to
// consume(k, y) on the calling thread in order k. At most `workers` results
// are computed ahead of the one being consumed. announce(k) is called on the
// calling thread once segment k has been begun; report(share) with the share
// of all the work done whenever it has risen (produce passes each forward's
// share to on_step). The first error of any side stops the rest and is
// rethrown here.
template <typename Produce, typename Announce, typename Consume, typename Report>
void run_in_order(int64_t count, int workers, int threads_each, Produce&& produce, Announce&& announce,
                  Consume&& consume, Report&& report) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<torch::Tensor> results(static_cast<std::size_t>(count));
  std::deque<int64_t> begun;
  int64_t next = 0, consumed = 0;
  bool stop = false;
  std::atomic<bool> abandon{false};
  std::exception_ptr error;
  // Share of its forward done, per segment; written by the workers.
  std::vector<std::atomic<double>> done(static_cast<std::size_t>(count));

  auto work = [&] {
    try {
      at::get_num_threads();  // LibTorch's per-thread pool set-up, before ours
      set_openmp_threads_of_this_thread(threads_each);
      c10::InferenceMode guard;
      for (;;) {
        int64_t k;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return stop || next >= count || next < consumed + workers; });
          if (stop || next >= count) return;
          k = next++;
          begun.push_back(k);
        }
        changed.notify_all();
        std::atomic<double>& share = done[static_cast<std::size_t>(k)];
        torch::Tensor y = produce(k, [&](double s) {
          if (abandon.load(std::memory_order_relaxed)) throw Abandoned{};
          share.store(s, std::memory_order_relaxed);
        });
        {
          std::lock_guard lock(mutex);
          results[static_cast<std::size_t>(k)] = std::move(y);
        }
        changed.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!error && !abandon) error = std::current_exception();
      stop = true;
      abandon = true;  // the other forwards stop at their next stage
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  struct Joiner {
    std::vector<std::thread>& pool;
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& stop;
    std::atomic<bool>& abandon;
    ~Joiner() {
      {
        std::lock_guard lock(mutex);
        stop = true;
        abandon = true;
      }
      changed.notify_all();
      for (std::thread& t : pool) t.join();
    }
  } joiner{pool, mutex, changed, stop, abandon};
  for (int i = 0; i < workers; ++i) pool.emplace_back(work);

  double reported = 0.0;
  auto report_work = [&](int64_t in_flight_end) {
    double sum = static_cast<double>(consumed);
    for (int64_t k = consumed; k < in_flight_end; ++k)
      sum += done[static_cast<std::size_t>(k)].load(std::memory_order_relaxed);
    const double share = std::min(1.0, sum / static_cast<double>(count));
    if (share > reported) {
      reported = share;
      report(share);
    }
  };
  while (consumed < count) {
    torch::Tensor y;
    std::vector<int64_t> announced;
    int64_t in_flight_end;
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, WORK_REPORT_INTERVAL, [&] {
        return error || !begun.empty() || results[static_cast<std::size_t>(consumed)].defined();
      });
      if (error) std::rethrow_exception(error);
      announced.assign(begun.begin(), begun.end());
      begun.clear();
      if (announced.empty()) y = std::move(results[static_cast<std::size_t>(consumed)]);
      in_flight_end = next;
    }
    for (int64_t k : announced) announce(k);
    if (!y.defined()) {
      report_work(in_flight_end);
      continue;
    }
    consume(consumed, y);
    y = torch::Tensor();
    {
      std::lock_guard lock(mutex);
      ++consumed;
    }
    changed.notify_all();
    report_work(in_flight_end);
  }
}

}  // namespace

int concurrent_segments(int threads, int64_t segments) {
  return static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(threads, segments), 1, MAX_CONCURRENT_SEGMENTS));
}

std::pair<double, double> normalisation_of(const torch::Tensor& mix) {
  torch::InferenceMode guard;
  torch::Tensor ref = mix.to(torch::kFloat).mean(0);
  if (ref.numel() == 0) return {0.0, 1e-8};
  const float mean = ref.mean().item<float>();
  const float std = ref.numel() < 2 ? 0.0f : ref.std().item<float>();
  // float32 arithmetic, as the tensors themselves would do it.
  const float scale = std + 1e-8f;
  return {mean, scale};
}

torch::Tensor apply_htdemucs(const HtdemucsModel& model, const torch::Tensor& mix, const ApplyOptions& options) {
  const HtdemucsConfig& config = model.config();
  if (mix.dim() != 2 || mix.size(0) != config.audio_channels || mix.scalar_type() != torch::kFloat) {
    throw std::invalid_argument("separation needs float32 (" + std::to_string(config.audio_channels) +
                                ", samples) audio");
  }
  if (!(options.overlap >= 0.0 && options.overlap < 1.0)) throw std::invalid_argument("overlap must lie in [0, 1)");
  torch::InferenceMode guard;

  std::vector<int64_t> selected;
  if (options.sources.empty()) {
    for (std::size_t s = 0; s < config.sources.size(); ++s) selected.push_back(static_cast<int64_t>(s));
  } else {
    for (int s : options.sources) {
      if (s < 0 || s >= static_cast<int>(config.sources.size())) throw std::invalid_argument("no such source index");
      selected.push_back(s);
    }
  }
  // Empty: every source, as the forward gives them.
  const std::vector<int64_t> chosen = options.sources.empty() ? std::vector<int64_t>() : selected;

  const int64_t channels = mix.size(0);
  const int64_t total = mix.size(1);
  const int64_t seg = model.segment_length();
  const auto stride = static_cast<int64_t>((1.0 - options.overlap) * static_cast<double>(seg));
  if (stride <= 0) throw std::invalid_argument("overlap leaves no stride");

  torch::Tensor out = torch::zeros({static_cast<int64_t>(selected.size()), channels, total}, mix.options());
  if (total == 0) return out;

  // The chunk grid lies on a view of length n; view index v is recording
  // index v + base. Without a shift the view is the recording itself.
  int64_t base = 0, n = total;
  if (options.shift_offset) {
    const int64_t m = max_shift(config.samplerate);
    const int64_t o = *options.shift_offset;
    if (o < 0 || o > m) throw std::invalid_argument("shift offset must lie in [0, " + std::to_string(m) + "]");
    base = o - m;
    n = total + m - o;
  }

  // Triangle 1, 2, ..., seg/2, seg - seg/2, ..., 1, divided by its maximum.
  torch::Tensor weight =
      torch::cat({torch::arange(1, seg / 2 + 1, torch::kLong), torch::arange(seg - seg / 2, 0, -1, torch::kLong)});
  weight = weight.div(weight.max());
  // Sum of the weights of recording samples [pending, pending + seg): every
  // sample before `pending` has received all its contributions and has been
  // divided by its sum already, so only one segment's sums are ever held.
  torch::Tensor weight_sum = torch::zeros({seg}, mix.options());
  int64_t pending = 0;

  const int64_t count = (n + stride - 1) / stride;
  struct Piece {
    int64_t start, len, lead;
  };
  auto piece = [&](int64_t k) {
    const int64_t start = k * stride;
    const int64_t len = std::min(seg, n - start);
    return Piece{start, len, (seg - len) / 2};  // a short chunk is centred, with real context around it
  };

  // Threads left over when fewer segments than threads run at once.
  std::unique_ptr<BranchHelpers> helpers;

  // Separates segment k: (selected sources, C, seg).
  auto produce = [&](int64_t k, const HtdemucsModel::StepCallback& on_step) {
    const Piece p = piece(k);
    // Model input: recording samples [src, src + seg), zero outside the recording.
    const int64_t src = base + p.start - p.lead;
    const int64_t s0 = std::max<int64_t>(0, src), s1 = std::min(total, src + seg);
    torch::Tensor chunk = torch::zeros({1, channels, seg}, mix.options());
    if (s1 > s0) chunk[0].slice(1, s0 - src, s1 - src).copy_(mix.slice(1, s0, s1));
    return model.forward(chunk, on_step, helpers.get(), chosen)[0];  // (selected sources, C, seg)
  };

  int64_t blended = 0;  // segments blended in so far
  // Blends segment k into the output; segments arrive in order.
  auto consume = [&](int64_t k, const torch::Tensor& y) {
    const Piece p = piece(k);
    // Keep output samples [lead, lead + len), weighted by the rising start of the triangle,
    // and only those that fall inside the recording.
    const int64_t r0 = p.start + base;  // recording index of the kept piece's first sample
    const int64_t i0 = std::max<int64_t>(0, r0), i1 = std::min(total, r0 + p.len);
    if (i1 > i0) {
      torch::Tensor wpart = weight.slice(0, i0 - r0, i1 - r0);
      out.slice(2, i0, i1) += y.slice(2, p.lead + (i0 - r0), p.lead + (i1 - r0)) * wpart;
      weight_sum.slice(0, i0 - pending, i1 - pending) += wpart;
    }

    // Samples before the next chunk's first kept sample are complete.
    const int64_t next = k + 1 < count ? std::clamp<int64_t>((k + 1) * stride + base, 0, total) : total;
    if (next > pending) {
      const int64_t done = next - pending;
      out.slice(2, pending, next) /= weight_sum.slice(0, 0, done);
      torch::Tensor rest = weight_sum.slice(0, done, seg).clone();
      weight_sum.zero_();
      weight_sum.slice(0, 0, seg - done).copy_(rest);
      pending = next;
    }
    if (options.on_progress) {
      options.on_progress({"end", k, count, static_cast<double>(k + 1) / static_cast<double>(count)});
    }
    blended = k + 1;
  };
  auto announce = [&](int64_t k) {
    if (options.on_progress) {
      options.on_progress({"start", k, count, static_cast<double>(blended) / static_cast<double>(count)});
    }
  };

  auto report = [&](double share) {
    if (options.on_work) options.on_work(share);
  };

  const int threads = options.threads > 0 ? options.threads : at::get_num_threads();
  const int workers = concurrent_segments(threads, count);
  // Every forward in flight finds its buffers in the cache.
  const BlockCacheShare cache_share(workers);
  if (workers == 1) {
    double reported = 0.0;
    for (int64_t k = 0; k < count; ++k) {
      announce(k);
      torch::Tensor y = produce(k, [&](double s) {
        const double share = std::min(1.0, (static_cast<double>(k) + s) / static_cast<double>(count));
        if (share > reported) report(reported = share);
      });
      consume(k, y);
    }
  } else {
    const int threads_each = std::max(1, threads / workers);
    // They take on the waveform branch of the forwards in flight.
    if (const int spare = threads - workers * threads_each; spare > 0) {
      helpers = std::make_unique<BranchHelpers>(spare, threads_each);
    }
    run_in_order(count, workers, threads_each, produce, announce, consume, report);
  }
  return out;
}

}  // namespace quorlen::separation
