// Parity of the htdemucs port with reference outputs of the model's own
// implementation (random weights, both fixture configurations): the bare
// forward of one segment, and the whole chunked procedure without and with a
// recorded shift offset.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/libtorch.h"
#include "engine/separation/apply.h"
#include "engine/separation/block_cache.h"
#include "engine/separation/branch_helpers.h"
#include "engine/separation/htdemucs_model.h"
#include "engine/separation/weight_file.h"
#include "separation_test_support.h"

namespace quorlen::separation {
namespace {

using testing::htdemucs_fixture;
using testing::read_f32;
using testing::read_json;
using testing::read_wav16;
using testing::relative_error;

constexpr double TOLERANCE = 1e-5;  // of the largest reference value

struct ParityCase {
  const char* model_file;
  const char* mix_file;
  const char* forward_stem;
  const char* expected_stem;         // with the recorded shift
  const char* expected_shift0_stem;  // without a shift
};

void PrintTo(const ParityCase& c, std::ostream* os) { *os << c.model_file; }

// Asserts the tolerance and records the error reached in the test report.
void expect_parity(const torch::Tensor& got, const torch::Tensor& expected) {
  const double error = relative_error(got, expected);
  char text[32];
  std::snprintf(text, sizeof text, "%.2e", error);
  ::testing::Test::RecordProperty("relative_error", text);
  EXPECT_LT(error, TOLERANCE);
}

// Sources computed alone: the voice, and two out of the model's order.
std::vector<std::vector<int64_t>> source_selections(const HtdemucsModel& m) {
  const int64_t last = static_cast<int64_t>(m.config().sources.size()) - 1;
  return {{m.config().source_index("vocals")}, {last, 0}};
}

class SeparationParity : public ::testing::TestWithParam<ParityCase> {
 protected:
  static const HtdemucsModel& model(const std::string& file) {
    static std::map<std::string, std::unique_ptr<HtdemucsModel>> cache;
    auto& slot = cache[file];
    if (!slot) slot = std::make_unique<HtdemucsModel>(load_htdemucs_package(htdemucs_fixture(file)));
    return *slot;
  }
  // Caller-normalised mix and the normalisation pair.
  static torch::Tensor normalised_mix(const std::string& mix_file, std::pair<double, double>* norm) {
    torch::Tensor mix = read_wav16(htdemucs_fixture(mix_file));
    *norm = normalisation_of(mix);
    return (mix - norm->first) / norm->second;
  }
};

TEST_P(SeparationParity, NormalisationMatchesReference) {
  const ParityCase& c = GetParam();
  std::pair<double, double> norm;
  normalised_mix(c.mix_file, &norm);
  const auto meta = read_json(htdemucs_fixture(std::string(c.expected_stem) + ".json"));
  EXPECT_NEAR(norm.first, meta["caller_normalisation"]["mean"].get<double>(), 1e-9);
  EXPECT_NEAR(norm.second, meta["caller_normalisation"]["std_unbiased"].get<double>(), 1e-7);
}

TEST_P(SeparationParity, ForwardOfOneSegment) {
  const ParityCase& c = GetParam();
  const HtdemucsModel& m = model(c.model_file);
  std::pair<double, double> norm;
  torch::Tensor mix = normalised_mix(c.mix_file, &norm);
  torch::Tensor segment = mix.slice(1, 0, m.segment_length()).unsqueeze(0).contiguous();
  std::vector<double> steps;
  torch::Tensor got = m.forward(segment, [&](double share) { steps.push_back(share); });
  expect_parity(got, read_f32(c.forward_stem));

  // A forward of some sources only gives exactly their numbers of the
  // forward of all, in the order asked for, with the same steps.
  for (const std::vector<int64_t>& chosen : source_selections(m)) {
    std::vector<double> chosen_steps;
    torch::Tensor part = m.forward(
        segment, [&](double share) { chosen_steps.push_back(share); }, nullptr, chosen);
    torch::Tensor index = torch::tensor(chosen, torch::TensorOptions().dtype(torch::kLong));
    EXPECT_TRUE(torch::equal(part, got.index_select(1, index))) << chosen.size() << " sources from " << chosen[0];
    EXPECT_EQ(chosen_steps, steps);
  }

  // One step per encoder, transformer and decoder layer, rising to 1.
  const HtdemucsConfig& config = m.config();
  ASSERT_EQ(steps.size(), static_cast<std::size_t>(2 * config.depth + config.t_layers));
  EXPECT_GT(steps.front(), 0.0);
  for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_GT(steps[i], steps[i - 1]) << i;
  EXPECT_EQ(steps.back(), 1.0);
}

TEST_P(SeparationParity, WholeRecordingWithoutShift) {
  const ParityCase& c = GetParam();
  const HtdemucsModel& m = model(c.model_file);
  std::pair<double, double> norm;
  torch::Tensor mix = normalised_mix(c.mix_file, &norm);
  int64_t starts = 0;
  ApplyOptions options;
  options.on_progress = [&](const SeparationProgress& p) { starts += p.state == "start"; };
  torch::Tensor got = apply_htdemucs(m, mix, options) * norm.second + norm.first;
  const auto meta = read_json(htdemucs_fixture(std::string(c.expected_shift0_stem) + ".json"));
  EXPECT_EQ(starts, static_cast<int64_t>(meta["apply_model"]["plan"]["chunk_offsets"].size()));
  expect_parity(got.unsqueeze(0), read_f32(c.expected_shift0_stem));
}

TEST_P(SeparationParity, WholeRecordingWithRecordedShift) {
  const ParityCase& c = GetParam();
  const HtdemucsModel& m = model(c.model_file);
  std::pair<double, double> norm;
  torch::Tensor mix = normalised_mix(c.mix_file, &norm);
  const auto meta = read_json(htdemucs_fixture(std::string(c.expected_stem) + ".json"));
  ApplyOptions options;
  options.shift_offset = meta["apply_model"]["shift_offset"].get<int64_t>();
  ASSERT_EQ(max_shift(m.config().samplerate), meta["apply_model"]["max_shift"].get<int64_t>());
  int64_t starts = 0;
  options.on_progress = [&](const SeparationProgress& p) { starts += p.state == "start"; };
  torch::Tensor got = apply_htdemucs(m, mix, options) * norm.second + norm.first;
  EXPECT_EQ(starts, static_cast<int64_t>(meta["apply_model"]["plan"]["chunk_offsets"].size()));
  expect_parity(got.unsqueeze(0), read_f32(c.expected_stem));

  // Computing some sources alone gives the same numbers as computing all.
  if (std::string(c.model_file) == "tiny.th") {
    for (const std::vector<int64_t>& chosen : source_selections(m)) {
      options.sources.assign(chosen.begin(), chosen.end());
      torch::Tensor part = apply_htdemucs(m, mix, options) * norm.second + norm.first;
      torch::Tensor index = torch::tensor(chosen, torch::TensorOptions().dtype(torch::kLong));
      EXPECT_TRUE(torch::equal(part, got.index_select(0, index))) << chosen.size() << " sources from " << chosen[0];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Models, SeparationParity,
    ::testing::Values(ParityCase{"tiny.th", "mix_3s.wav", "forward_tiny", "expected_tiny", "expected_tiny_shift0"},
                      ParityCase{"full_random.th", "mix_9s.wav", "forward_full", "expected_full",
                                 "expected_full_shift0"}),
    [](const auto& info) { return std::string(info.param.model_file) == "tiny.th" ? "Tiny" : "Full"; });

// Segments separated at once blend into exactly the numbers of one after the
// other (each forward on one intra-op thread either way), and the progress
// reports still come in segment order on the calling thread.
TEST(SeparationApply, ConcurrentSegmentsGiveTheSequentialResult) {
  const HtdemucsModel m(load_htdemucs_package(htdemucs_fixture("tiny.th")));
  torch::Tensor mix = read_wav16(htdemucs_fixture("mix_3s.wav"));
  const int saved_threads = at::get_num_threads();
  at::set_num_threads(1);
  auto run = [&](int threads, std::vector<std::string>* events, std::vector<double>* work) {
    ApplyOptions options;
    options.shift_offset = default_shift_offset(44100);
    options.threads = threads;
    const std::thread::id caller = std::this_thread::get_id();
    options.on_work = [&, work](double share) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      if (!work->empty()) {
        EXPECT_GT(share, work->back());
      }
      work->push_back(share);
    };
    double last_fraction = 0.0;
    options.on_progress = [&, events](const SeparationProgress& p) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      events->push_back(p.state + std::to_string(p.segment));
      EXPECT_GE(p.fraction_done, last_fraction);
      if (p.state == "end") {
        EXPECT_DOUBLE_EQ(p.fraction_done, (p.segment + 1) / 4.0);
      }
      last_fraction = p.fraction_done;
    };
    return apply_htdemucs(m, mix, options);
  };
  std::vector<std::string> sequential_events, concurrent_events;
  std::vector<double> sequential_work, concurrent_work;
  torch::Tensor sequential = run(1, &sequential_events, &sequential_work);
  torch::Tensor concurrent = run(3, &concurrent_events, &concurrent_work);
  // 4 segments on 7 threads: the 3 left over run the waveform branches.
  std::vector<std::string> helped_events;
  std::vector<double> helped_work;
  torch::Tensor helped = run(7, &helped_events, &helped_work);
  at::set_num_threads(saved_threads);
  EXPECT_TRUE(torch::equal(sequential, concurrent));
  EXPECT_TRUE(torch::equal(sequential, helped));
  EXPECT_EQ(helped_events.size(), sequential_events.size());
  ASSERT_FALSE(helped_work.empty());
  EXPECT_EQ(helped_work.back(), 1.0);

  // The share of the work rises at every stage of every forward (the
  // segments one after the other), and reaches 1 either way.
  const HtdemucsConfig& config = m.config();
  EXPECT_EQ(sequential_work.size(), static_cast<std::size_t>(4 * (2 * config.depth + config.t_layers)));
  ASSERT_FALSE(concurrent_work.empty());
  EXPECT_EQ(sequential_work.back(), 1.0);
  EXPECT_EQ(concurrent_work.back(), 1.0);

  ASSERT_EQ(sequential_events.size(), 8u);  // 4 segments
  EXPECT_EQ(concurrent_events.size(), sequential_events.size());
  std::vector<std::string> starts, ends;
  for (const std::string& e : concurrent_events) (e.rfind("start", 0) == 0 ? starts : ends).push_back(e);
  EXPECT_EQ(starts, (std::vector<std::string>{"start0", "start1", "start2", "start3"}));
  EXPECT_EQ(ends, (std::vector<std::string>{"end0", "end1", "end2", "end3"}));
  for (int k = 0; k < 4; ++k) {  // a segment is begun before it is blended in
    const auto pos = [&](const std::string& e) {
      return std::find(concurrent_events.begin(), concurrent_events.end(), e) - concurrent_events.begin();
    };
    EXPECT_LT(pos("start" + std::to_string(k)), pos("end" + std::to_string(k)));
  }
  EXPECT_EQ(concurrent_segments(3, 4), 3);
  EXPECT_EQ(concurrent_segments(16, 2), 2);
  EXPECT_EQ(concurrent_segments(1, 100), 1);
}

// An error raised while segments are in flight ends the whole procedure with
// that error; no worker is left behind.
TEST(SeparationApply, ProgressErrorStopsConcurrentSegments) {
  const HtdemucsModel m(load_htdemucs_package(htdemucs_fixture("tiny.th")));
  ApplyOptions options;
  options.threads = 3;
  int ends = 0;
  options.on_progress = [&](const SeparationProgress& p) {
    if (p.state == "end" && ++ends == 2) throw std::runtime_error("stop here");
  };
  torch::Tensor mix = torch::randn({2, 44100 * 6});
  try {
    apply_htdemucs(m, mix, options);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "stop here");
  }
  EXPECT_EQ(ends, 2);
}

// A separation ended from the work report stops inside the forward in
// flight: with the segments one after the other no segment is blended in,
// and with several at once the error still ends the whole procedure.
TEST(SeparationApply, WorkReportErrorStopsTheForwardsInFlight) {
  const HtdemucsModel m(load_htdemucs_package(htdemucs_fixture("tiny.th")));
  torch::Tensor mix = torch::randn({2, 44100 * 6});
  for (int threads : {1, 3, 7}) {
    ApplyOptions options;
    options.threads = threads;
    int ends = 0;
    options.on_progress = [&](const SeparationProgress& p) { ends += p.state == "end"; };
    options.on_work = [&](double) { throw std::runtime_error("cancelled"); };
    try {
      apply_htdemucs(m, mix, options);
      ADD_FAILURE() << "no error with " << threads << " threads";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "cancelled");
    }
    if (threads == 1) {
      EXPECT_EQ(ends, 0);
    }
  }
}

// A branch runs beside the caller's own work on a free helper, or after it
// on the caller without one; the first error of either reaches the caller,
// and a branch is not begun once the caller's work has failed.
TEST(SeparationBranchHelpers, RunBesideTheCallerOrAfterIt) {
  const std::thread::id caller = std::this_thread::get_id();
  for (int helpers : {0, 1}) {
    SCOPED_TRACE(helpers);
    BranchHelpers pool(helpers, 1);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;
    std::thread::id side_thread;
    auto note = [&](const std::string& what) {
      std::lock_guard lock(mutex);
      order.push_back(what);
      changed.notify_all();
    };
    pool.run_beside(
        [&] {
          side_thread = std::this_thread::get_id();
          note("side");
        },
        [&] {
          // With a helper the side runs while this waits for it.
          if (helpers > 0) {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !order.empty(); }));
          }
          note("main");
        });
    if (helpers == 0) {
      EXPECT_EQ(order, (std::vector<std::string>{"main", "side"}));
      EXPECT_EQ(side_thread, caller);
    } else {
      EXPECT_EQ(order, (std::vector<std::string>{"side", "main"}));
      EXPECT_NE(side_thread, caller);
    }

    bool side_ran = false;
    EXPECT_THROW(pool.run_beside([&] { side_ran = true; }, [] { throw std::runtime_error("main"); }),
                 std::runtime_error);
    if (helpers == 0) {
      EXPECT_FALSE(side_ran);
    }
    try {
      pool.run_beside([] { throw std::invalid_argument("side"); }, [] {});
      ADD_FAILURE() << "no error from the side";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "side");
    }
  }
}

// Large buffers freed by one forward serve the next; small ones and the
// released cache go back to the system. The parity tests above run with the
// cache in place (the model installs it).
TEST(SeparationBlockCache, LargeBuffersAreReusedAndReleased) {
  const HtdemucsModel m(load_htdemucs_package(htdemucs_fixture("tiny.th")));
  release_block_cache();
  EXPECT_EQ(block_cache_bytes(), 0u);
  void* first = nullptr;
  {
    torch::Tensor big = torch::full({1 << 20}, 3.0f);  // 4 MiB
    first = big.data_ptr();
    // On a huge-page boundary, so that the kernel can back it with 2 MiB pages.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % (std::uintptr_t{2} << 20), 0u);
    torch::Tensor small = torch::ones({16});
  }
  EXPECT_EQ(block_cache_bytes(), std::size_t{4} << 20);
  {
    torch::Tensor again = torch::zeros({(1 << 20) - 100});  // about the same size: the same buffer
    EXPECT_EQ(again.data_ptr(), first);
    EXPECT_EQ(block_cache_bytes(), 0u);
    EXPECT_EQ(again.sum().item<float>(), 0.0f);
    torch::Tensor half = torch::empty({1 << 19});  // much smaller: a buffer of its own
    EXPECT_NE(half.data_ptr(), first);
  }
  EXPECT_GE(block_cache_bytes(), std::size_t{6} << 20);
  release_block_cache();
  EXPECT_EQ(block_cache_bytes(), 0u);
}

// Forwards announced to run at once raise the bound of free bytes kept by
// one forward's worth each; when they end, the buffers beyond the bound go.
TEST(SeparationBlockCache, BoundGrowsWithTheForwardsInFlight) {
  const HtdemucsModel m(load_htdemucs_package(htdemucs_fixture("tiny.th")));
  release_block_cache();
  const std::size_t base = block_cache_limit();
  std::size_t per_forward = 0;
  {
    const BlockCacheShare share(2);
    per_forward = (block_cache_limit() - base) / 2;
    ASSERT_GT(per_forward, 0u);
    EXPECT_EQ(block_cache_limit(), base + 2 * per_forward);
    {
      // Never touched, so no memory is used: only the bookkeeping is tested.
      std::vector<torch::Tensor> held;
      const int64_t floats = static_cast<int64_t>(per_forward / 4 / 2);  // half a forward's worth each
      while (held.size() * per_forward / 2 < base + per_forward) held.push_back(torch::empty({floats}));
    }
    EXPECT_GT(block_cache_bytes(), base);
    EXPECT_LE(block_cache_bytes(), block_cache_limit());
  }
  EXPECT_EQ(block_cache_limit(), base);
  EXPECT_LE(block_cache_bytes(), base);
  EXPECT_GT(block_cache_bytes(), 0u);
  release_block_cache();
}

TEST(SeparationApply, RejectsBadInput) {
  const HtdemucsModel m(load_htdemucs_package(htdemucs_fixture("tiny.th")));
  ApplyOptions options;
  EXPECT_THROW(apply_htdemucs(m, torch::zeros({1, 1000}), options), std::invalid_argument);
  EXPECT_THROW(apply_htdemucs(m, torch::zeros({2, 1000}, torch::kDouble), options), std::invalid_argument);
  options.shift_offset = max_shift(44100) + 1;
  EXPECT_THROW(apply_htdemucs(m, torch::zeros({2, 1000}), options), std::invalid_argument);
  options.shift_offset = -1;
  EXPECT_THROW(apply_htdemucs(m, torch::zeros({2, 1000}), options), std::invalid_argument);
  EXPECT_THROW(m.forward(torch::zeros({1, 2, m.segment_length() - 1})), std::invalid_argument);
  for (int bad : {-1, static_cast<int>(m.config().sources.size())}) {
    options.shift_offset.reset();
    options.sources = {0, bad};
    EXPECT_THROW(apply_htdemucs(m, torch::zeros({2, 1000}), options), std::invalid_argument) << bad;
    EXPECT_THROW(m.forward(torch::zeros({1, 2, m.segment_length()}), {}, nullptr, {0, bad}), std::invalid_argument)
        << bad;
  }
}

TEST(SeparationApply, ShortAndEmptyRecordings) {
  const HtdemucsModel m(load_htdemucs_package(htdemucs_fixture("tiny.th")));
  ApplyOptions options;
  options.shift_offset = default_shift_offset(44100);
  EXPECT_EQ(default_shift_offset(44100), 11025);
  EXPECT_EQ(apply_htdemucs(m, torch::zeros({2, 0}), options).sizes(), (std::vector<int64_t>{4, 2, 0}));
  // A recording much shorter than a segment is separated in one forward.
  int64_t starts = 0;
  options.on_progress = [&](const SeparationProgress& p) { starts += p.state == "start"; };
  torch::Tensor out = apply_htdemucs(m, torch::randn({2, 100}), options);
  EXPECT_EQ(out.sizes(), (std::vector<int64_t>{4, 2, 100}));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(torch::isfinite(out).all().item<bool>());
}

}  // namespace
}  // namespace quorlen::separation
