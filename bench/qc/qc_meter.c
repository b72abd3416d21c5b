/* A broadcast QC meter for the audit: interleaved 32-bit float samples on
 * standard input (`ffmpeg -i FILE -f f32le -`), measured with libebur128 in
 * its exact integrated mode (no histogram). Prints one JSON object:
 * integrated loudness (LUFS), loudness range (LU), maximum true peak (dBTP,
 * libebur128's 4x oversampling at 48 kHz), sample peak (dBFS), the maxima of
 * momentary and short-term loudness read at every 100 ms mark, frames read.
 * A figure that was not measured is printed as null.
 *
 * usage: qc_meter RATE CHANNELS < samples.f32le
 */
#include <ebur128.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

static void print_figure(const char* name, double v, int last) {
  if (isfinite(v))
    printf("\"%s\": %.4f%s", name, v, last ? "" : ", ");
  else
    printf("\"%s\": null%s", name, last ? "" : ", ");
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: qc_meter RATE CHANNELS < samples.f32le\n");
    return 2;
  }
  const unsigned long rate = strtoul(argv[1], NULL, 10);
  const unsigned channels = (unsigned)strtoul(argv[2], NULL, 10);
  ebur128_state* st = ebur128_init(channels, rate,
                                   EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK |
                                       EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_M | EBUR128_MODE_S);
  if (st == NULL) {
    fprintf(stderr, "qc_meter: cannot make a meter for %lu Hz, %u channels\n", rate, channels);
    return 1;
  }
  /* 5.1 in FFmpeg's order: L R C LFE Ls Rs; the LFE is not measured. */
  if (channels == 6) {
    const int map[6] = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND,
                        EBUR128_RIGHT_SURROUND};
    for (unsigned c = 0; c < 6; ++c) ebur128_set_channel(st, c, map[c]);
  }
  const size_t step = rate / 10; /* 100 ms */
  float* block = malloc(step * channels * sizeof(float));
  size_t frames = 0;
  double max_m = -HUGE_VAL, max_s = -HUGE_VAL;
  size_t got;
  while ((got = fread(block, sizeof(float) * channels, step, stdin)) > 0) {
    if (ebur128_add_frames_float(st, block, got) != EBUR128_SUCCESS) {
      fprintf(stderr, "qc_meter: libebur128 refused the samples\n");
      return 1;
    }
    frames += got;
    double v;
    if (frames >= (size_t)(0.4 * rate) && ebur128_loudness_momentary(st, &v) == EBUR128_SUCCESS && isfinite(v) &&
        v > max_m)
      max_m = v;
    if (frames >= 3 * rate && ebur128_loudness_shortterm(st, &v) == EBUR128_SUCCESS && isfinite(v) && v > max_s)
      max_s = v;
  }
  double integrated = -HUGE_VAL, lra = -HUGE_VAL, tp = 0, sp = 0;
  if (ebur128_loudness_global(st, &integrated) != EBUR128_SUCCESS) integrated = -HUGE_VAL;
  if (ebur128_loudness_range(st, &lra) != EBUR128_SUCCESS) lra = -HUGE_VAL;
  for (unsigned c = 0; c < channels; ++c) {
    double v = 0;
    if (ebur128_true_peak(st, c, &v) == EBUR128_SUCCESS && v > tp) tp = v;
    if (ebur128_sample_peak(st, c, &v) == EBUR128_SUCCESS && v > sp) sp = v;
  }
  printf("{");
  print_figure("integrated_lufs", integrated, 0);
  print_figure("loudness_range_lu", lra, 0);
  print_figure("true_peak_dbtp", tp > 0 ? 20 * log10(tp) : -HUGE_VAL, 0);
  print_figure("sample_peak_dbfs", sp > 0 ? 20 * log10(sp) : -HUGE_VAL, 0);
  print_figure("max_momentary_lufs", max_m, 0);
  print_figure("max_short_term_lufs", max_s, 0);
  printf("\"frames\": %zu, \"frame_rate\": %lu, \"channels\": %u}\n", frames, rate, channels);
  free(block);
  ebur128_destroy(&st);
  return 0;
}
