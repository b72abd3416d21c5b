/*
 * Turns per-window speech probabilities into padded sample spans, and tells which spans of an
 * unfinished recording are already final. One walk over the windows opens and closes raw spans by
 * two thresholds, then a second pass pads them and converts them to integers. The settled variant
 * runs that same routine on a prefix as if the recording ended there, then holds back the spans
 * that later windows could still alter. Nothing is kept between calls, so each call walks its
 * windows from the start.
 */
#include "engine/speech/timestamps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace quorlen {

std::vector<SampleSpan> timestamps_from_probabilities(const std::vector<float>& probs, std::size_t n, double threshold,
                                                      int sampling_rate) {
  return timestamps_from_probabilities(probs.data(), probs.size(), n, threshold, sampling_rate);
}

std::vector<SampleSpan> timestamps_from_probabilities(const float* probs, std::size_t count, std::size_t n,
                                                      double threshold, int sampling_rate) {
  // The routine's sample counts, kept as floating point as it keeps them.
  const double sr = sampling_rate;
  // Closing needs a lower probability than opening, so a value wavering around the threshold does
  // not split a span: 0.5 opens and below 0.35 starts a silence. The floor keeps closing possible
  // at low thresholds, where 0.1 would otherwise give a negative limit.
  const double neg_threshold = std::max(threshold - 0.15, 0.01);
  const double min_speech = sr * 250 / 1000;
  const double pad = sr * 30 / 1000;
  const double min_silence = sr * 100 / 1000;
  const double min_silence_at_max = sr * 98 / 1000;
  // sr * max_speech_duration_s - window - 2 * pad, with no maximum duration.
  const double max_speech = std::numeric_limits<double>::infinity();
  const double length = static_cast<double>(n);

  struct Open {
    double start = 0, end = 0;
  };
  std::vector<Open> speeches;
  std::vector<std::pair<double, double>> candidates;  // (temp_end, silence length)
  bool triggered = false;
  Open current;
  // Zero in temp_end means no silence is pending. It cannot clash with a real position, because a
  // span opens at window 0 at the earliest and its first quiet window then starts at 512 or later.
  double temp_end = 0, prev_end = 0, next_start = 0;

  for (std::size_t i = 0; i < count; ++i) {
    const double p = probs[i];
    const double cur = static_cast<double>(i) * VAD_WINDOW_SAMPLES;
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
    // Probabilities between the two thresholds neither start nor cancel a silence, but only a
    // window below the lower one can close the span. At 16 kHz a silence starting at 5120 is 1536
    // long at 6656, still under 1600, so the span closes at 7168.
    if (p < neg_threshold && triggered) {
      if (temp_end == 0) temp_end = cur;
      if (cur - temp_end < min_silence) continue;
      // The span ends where the silence began, not at the window that confirmed it.
      current.end = temp_end;
      // Strictly longer, measured before padding: at 16 kHz eight windows (4096) pass the 4000
      // minimum, seven (3584) are dropped.
      if (current.end - current.start > min_speech) speeches.push_back(current);
      current = Open{};
      prev_end = next_start = temp_end = 0;
      triggered = false;
      continue;
    }
  }
  // A span still open runs to the true sample count, including any pending silence too short to
  // close it.
  if (triggered && length - current.start > min_speech) {
    current.end = length;
    speeches.push_back(current);
  }

  for (std::size_t i = 0; i < speeches.size(); ++i) {
    Open& s = speeches[i];
    // Only the first start is padded here; each later start is padded while its predecessor is
    // handled, so the gap is measured between unpadded edges.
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

  std::vector<SampleSpan> out;
  out.reserve(speeches.size());
  for (const Open& s : speeches) out.push_back(SampleSpan{static_cast<int64_t>(s.start), static_cast<int64_t>(s.end)});
  return out;
}

SettledSpans settled_spans(const float* probs, std::size_t count, double threshold, int sampling_rate) {
  const std::size_t n = count * VAD_WINDOW_SAMPLES;
  std::vector<SampleSpan> spans = timestamps_from_probabilities(probs, count, n, threshold, sampling_rate);
  // A span still open at the prefix's end is given up to its end.
  const bool open = !spans.empty() && spans.back().end == static_cast<int64_t>(n);
  const std::size_t closed = spans.size() - (open ? 1 : 0);
  SettledSpans out;
  if (closed == 0) {
    if (!open) {
      // No span yet: one may be under way but still too short to be given
      // (at most the minimum speech length, a window late), and padding
      // moves its start back by at most 30 ms.
      const int64_t reach = sampling_rate * 250 / 1000 + sampling_rate * 30 / 1000 + 2 * VAD_WINDOW_SAMPLES;
      // At 16 kHz the reach is 4000 + 480 + 1024 = 5504, so 20 windows (10240 samples) give 4736,
      // and 10 windows give 0.
      out.frontier = std::max<int64_t>(0, static_cast<int64_t>(n) - reach);
    }
    // With a single open span the frontier stays 0 and nothing is reported as settled.
    return out;
  }
  // The last closed span keeps its start (its neighbour before it is
  // closed too) but not its end.
  out.frontier = spans[closed - 1].start;
  // Drops the last closed span and any open one, so the frontier must be read first. With two
  // closed spans and one open, the first is returned and the frontier is the second's start.
  spans.resize(closed - 1);
  out.spans = std::move(spans);
  return out;
}

}  // namespace quorlen
