/*
 * Builds, reads and inserts the `bext` chunk of a WAV file, working on bytes in memory and on file
 * streams. Writing and both reading functions start from the same chunk scan, which stops at
 * `data`, so the samples are never held in memory as a whole. A write serialises the fields first,
 * works out the final size from the chunk list, streams the pieces into a temporary file and
 * renames that over the original only once its size matches. The serialiser and the reader share
 * one fixed layout, so a change of field order or width has to be made in both.
 */
#include "engine/loudness/bwf.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/audio/decoded_audio.h"
#include "engine/base/number_text.h"

namespace quorlen {

namespace {

// Sum of the field widths written by bext_chunk: 256 + 32 + 32 + 10 + 8 + 4 + 4 + 2 + 64 + 5 x 2 +
// 180 = 602.
constexpr std::size_t FIXED_PART = 602;  // bytes of the chunk body before the coding history
constexpr int16_t NOT_MEASURED = 0x7FFF;
constexpr uint64_t RIFF_LIMIT = 0xFFFFFFFFull;  // largest RIFF size field
constexpr std::size_t COPY_BLOCK = 1 << 20;

// Least significant byte first, whatever the host's byte order: 0x1234 in 2 bytes is appended as
// 34 12. Bits above `bytes` are dropped.
void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Inverse of put_le: goes from the last byte down, so the first one ends up lowest. The caller
// must ensure that `at + bytes` lies within `in`.
uint64_t get_le(const std::string& in, std::size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

// A text field: ASCII, cut to `size` bytes, NUL-padded.
void put_text(std::string& out, const std::string& text, std::size_t size) {
  // Converted before the cut, because one letter can become up to four characters and `size`
  // counts bytes of the result.
  const std::string ascii = bwf_ascii(text);
  out.append(ascii, 0, std::min(size, ascii.size()));
  out.append(size - std::min(size, ascii.size()), '\0');
}

std::string get_text(const std::string& in, std::size_t at, std::size_t size) {
  std::string s = in.substr(at, size);
  // Without a NUL, find gives npos and the minimum keeps the full field, so a text that fills its
  // field needs no terminator.
  s.resize(std::min(s.size(), s.find('\0')));
  return s;
}

double loudness_of_word(uint64_t raw) {
  // The cast through 16 bits restores the sign: 0xF6D2 is 63186 unsigned, -2350 signed, and reads
  // as -23.5.
  const auto word = static_cast<int16_t>(static_cast<uint16_t>(raw));
  return word == NOT_MEASURED ? -std::numeric_limits<double>::infinity() : word / 100.0;
}

AudioFileError wav_error(const std::string& path, const std::string& reason) {
  return AudioFileError("cannot write the broadcast chunk of '" + path + "': " + reason);
}

// One chunk of a RIFF file: its id, where its header starts, and its whole
// length (header, body and pad byte).
struct Chunk {
  std::string id;
  uint64_t offset = 0;
  // Counts the pad byte that follows an odd body, so `offset + length` is where the next chunk
  // starts.
  uint64_t length = 0;
};

// An open RIFF WAVE file and its chunks up to and including `data`.
struct WaveFile {
  std::ifstream in;
  uint64_t size = 0;  // bytes
  std::vector<Chunk> chunks;
  // Stays false when the scan reaches the end of the file first; write_bext_chunk refuses such a
  // file, the two readers accept it.
  bool has_data = false;  // the last chunk is `data`

  // Up to `length` bytes of the body of `c` (fewer where the file ends).
  std::string body(const Chunk& c, uint64_t length) {
    std::string out(length, '\0');
    // A read that ran into the end of the file leaves the fail bit set, and seekg would then do
    // nothing.
    in.clear();
    in.seekg(static_cast<std::streamoff>(c.offset + 8));
    in.read(out.data(), static_cast<std::streamsize>(length));
    out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return out;
  }
};

// Opens the file at `path` and lists its chunks. Throws through `fail` when
// it cannot be read or is not RIFF WAVE.
template <class Fail>
WaveFile open_wave(const std::string& path, Fail fail) {
  WaveFile w;
  std::error_code ec;
  w.size = std::filesystem::file_size(path, ec);
  if (ec) throw fail(ec.message());
  w.in.open(path, std::ios::binary);
  if (!w.in) throw fail("cannot open it");
  std::string header(12, '\0');
  if (!w.in.read(header.data(), 12)) throw fail("not a WAV file");
  if (header.compare(0, 4, "RF64") == 0) throw fail("RF64 files are not supported");
  if (header.compare(0, 4, "RIFF") != 0 || header.compare(8, 4, "WAVE") != 0) throw fail("not a WAV file");
  uint64_t at = 12;
  // Ends at `data` or when fewer than 8 bytes, a chunk header, are left. Every pass moves `at` on
  // by at least 8, so a chunk of size 0 cannot stall it.
  while (!w.has_data && at + 8 <= w.size) {
    std::string h(8, '\0');
    w.in.seekg(static_cast<std::streamoff>(at));
    if (!w.in.read(h.data(), 8)) throw fail("cannot read a chunk header");
    const uint64_t size = get_le(h, 4, 4);
    // A body of 5 bytes gives 8 + 5 + 1 = 14. The sum is made in 64 bits, so a size field near 4
    // GiB does not wrap.
    w.chunks.push_back({h.substr(0, 4), at, 8 + size + (size & 1)});
    w.has_data = w.chunks.back().id == "data";
    at += w.chunks.back().length;
  }
  return w;
}

// Copies `length` bytes of `in` from `offset` to `out` (all that is left when
// it runs past the end).
bool copy_bytes(std::ifstream& in, std::ofstream& out, uint64_t offset, uint64_t length) {
  std::vector<char> buffer(COPY_BLOCK);
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  while (length > 0) {
    const auto want = static_cast<std::streamsize>(std::min<uint64_t>(length, buffer.size()));
    in.read(buffer.data(), want);
    const std::streamsize got = in.gcount();
    // Running out of input is not reported as a failure; false means only that writing failed.
    // write_bext_chunk notices a short copy by comparing file sizes.
    if (got <= 0) break;
    if (!out.write(buffer.data(), got)) return false;
    length -= static_cast<uint64_t>(got);
    if (got < want) break;
  }
  return true;
}

// Code points of UTF-8 text; a byte that does not start a valid sequence
// gives U+FFFD and the next byte is tried.
std::vector<char32_t> code_points(const std::string& text) {
  std::vector<char32_t> out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = s[i];
    // The sequence length comes from the lead byte's high bits; 0 marks a byte that cannot lead,
    // such as a stray continuation byte.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The bound is checked before the continuation bytes are read, so a sequence cut off by the
    // end of the text is never read past it.
    bool ok = len != 0 && i + len <= text.size();
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
      // Each continuation byte adds six bits: D0 A9 gives 0x10, then (0x10 << 6) | 0x29 = 0x429.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    out.push_back(ok ? cp : U'\uFFFD');
    i += ok ? len : 1;
  }
  return out;
}

// Latin spelling of the Russian letters а..я (U+0430..U+044F) and ё.
constexpr std::array<const char*, 32> CYRILLIC_LATIN = {"a",  "b",  "v",  "g",    "d",  "e", "zh", "z", "i",  "i", "k",
                                                        "l",  "m",  "n",  "o",    "p",  "r", "s",  "t", "u",  "f", "kh",
                                                        "ts", "ch", "sh", "shch", "ie", "y", "",   "e", "iu", "ia"};

// `when` in local time, formatted by strftime.
std::string local_time_text(std::time_t when, const char* format) {
  std::tm local{};
  // The variant that fills a caller's struct keeps this reentrant; localtime would share a static
  // one.
  localtime_r(&when, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

}  // namespace

int16_t bext_loudness_word(double value) {
  // Has to come before the cast, since converting NaN or an infinity to an integer is undefined.
  if (!std::isfinite(value)) return NOT_MEASURED;
  const double hundredths = std::nearbyint(value * 100.0);
  // The upper bound is 0x7FFE, so a large real value cannot turn into the "not measured" mark:
  // 400.0 becomes 40000 and is stored as 32766. In the normal range -23.456 becomes -2346.
  return static_cast<int16_t>(std::clamp(hundredths, -32768.0, static_cast<double>(NOT_MEASURED - 1)));
}

std::string bext_chunk(const BextFields& f) {
  std::string body;
  body.reserve(FIXED_PART + f.coding_history.size() + 1);
  put_text(body, f.description, 256);
  put_text(body, f.originator, 32);
  put_text(body, f.originator_reference, 32);
  put_text(body, f.origination_date, 10);
  put_text(body, f.origination_time, 8);
  // The 64-bit count is stored as two 32-bit halves, low half first: 8294400000 is written as
  // 3999432704, then 1.
  put_le(body, f.time_reference & 0xFFFFFFFFu, 4);
  put_le(body, f.time_reference >> 32, 4);
  put_le(body, 2, 2);     // version
  body.append(64, '\0');  // UMID: not used
  // The order of this list is the order in the file; read_bext_chunk fetches the same five words
  // from offsets 412 to 420.
  for (double v :
       {f.loudness_value, f.loudness_range, f.max_true_peak_level, f.max_momentary_loudness, f.max_short_term_loudness})
    put_le(body, static_cast<uint16_t>(bext_loudness_word(v)), 2);
  body.append(180, '\0');  // reserved
  body += bwf_ascii(f.coding_history);
  // Padding goes in before the size is written, so the size field counts it and is always even. A
  // 39-byte history makes 602 + 39 = 641 bytes, padded to 642.
  if (body.size() % 2 != 0) body.push_back('\0');
  std::string chunk = "bext";
  put_le(chunk, body.size(), 4);
  return chunk + body;
}

void write_bext_chunk(const std::string& wav_path, const BextFields& fields) {
  const auto fail = [&](const std::string& reason) { return wav_error(wav_path, reason); };
  WaveFile wave = open_wave(wav_path, fail);
  if (!wave.has_data) throw fail("it has no data chunk");
  const std::vector<Chunk>& chunks = wave.chunks;
  const uint64_t file_size = wave.size;
  std::ifstream& in = wave.in;
  std::error_code ec;

  const std::string bext = bext_chunk(fields);
  uint64_t kept_before_data = 0;
  for (const Chunk& c : chunks)
    if (c.id != "bext" && c.id != "data") kept_before_data += c.length;
  // The scan stops at `data`, so with has_data checked above the last entry is that chunk.
  const uint64_t data_offset = chunks.back().offset;
  // Everything from the `data` header to the end of the file is carried over in one piece,
  // including chunks behind the samples. For a 1044-byte file with a 24-byte `fmt ` chunk, `data`
  // at 36 and no history this gives 12 + 24 + 610 + 1008 = 1654, and a RIFF size field of 1646.
  const uint64_t new_size = 12 + kept_before_data + bext.size() + (file_size - data_offset);
  if (new_size - 8 > RIFF_LIMIT) throw fail("the file would be too large for a WAV file");

  // Lies in the same directory as the target, so the rename stays within one file system and
  // replaces the file in one step.
  const std::string temp_path = wav_path + ".bext.tmp";
  bool ok = true;
  {
    // The inner block closes the stream before the size is checked and the file renamed. `trunc`
    // discards what an interrupted run may have left under this name.
    std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
    if (!out) throw fail("cannot write '" + temp_path + "'");
    std::string header = "RIFF";
    put_le(header, new_size - 8, 4);
    header += "WAVE";
    ok = static_cast<bool>(out.write(header.data(), static_cast<std::streamsize>(header.size())));
    for (const Chunk& c : chunks)
      if (ok && c.id != "bext" && c.id != "data") ok = copy_bytes(in, out, c.offset, c.length);
    ok = ok && out.write(bext.data(), static_cast<std::streamsize>(bext.size()));
    ok = ok && copy_bytes(in, out, data_offset, file_size - data_offset);
    out.flush();
    ok = ok && out.good();
  }
  // Catches what the stream state does not show, such as a source that ended early while being
  // copied.
  ok = ok && std::filesystem::file_size(temp_path, ec) == new_size && !ec;
  if (ok) std::filesystem::rename(temp_path, wav_path, ec);
  if (!ok || ec) {
    std::error_code ignored;
    std::filesystem::remove(temp_path, ignored);
    // `ec` is set only when the size query or the rename failed; a stream error or a wrong size
    // gives the general text.
    throw fail(ec ? ec.message() : "write failed");
  }
}

std::optional<BextFields> read_bext_chunk(const std::string& wav_path) {
  const auto fail = [&](const std::string& reason) {
    return AudioFileError("cannot read the broadcast chunk of '" + wav_path + "': " + reason);
  };
  WaveFile wave = open_wave(wav_path, fail);
  for (const Chunk& c : wave.chunks) {
    if (c.id != "bext") continue;
    // The length without the 8-byte header still includes a pad byte; get_text drops it from the
    // coding history by stopping at the first NUL.
    const std::string body = wave.body(c, c.length - 8);
    if (body.size() < FIXED_PART) throw fail("the chunk is too short");
    BextFields f;
    f.description = get_text(body, 0, 256);
    f.originator = get_text(body, 256, 32);
    f.originator_reference = get_text(body, 288, 32);
    f.origination_date = get_text(body, 320, 10);
    f.origination_time = get_text(body, 330, 8);
    // The offsets are running sums of the widths in bext_chunk; 346 to 411, the version and the
    // unused UMID, are skipped, so the version is not checked.
    f.time_reference = get_le(body, 338, 4) | (get_le(body, 342, 4) << 32);
    f.loudness_value = loudness_of_word(get_le(body, 412, 2));
    f.loudness_range = loudness_of_word(get_le(body, 414, 2));
    f.max_true_peak_level = loudness_of_word(get_le(body, 416, 2));
    f.max_momentary_loudness = loudness_of_word(get_le(body, 418, 2));
    f.max_short_term_loudness = loudness_of_word(get_le(body, 420, 2));
    f.coding_history = get_text(body, FIXED_PART, body.size() - FIXED_PART);
    return f;
  }
  return std::nullopt;
}

int wav_bits_per_sample(const std::string& wav_path) {
  const auto fail = [&](const std::string& reason) {
    return AudioFileError("cannot read the format of '" + wav_path + "': " + reason);
  };
  WaveFile wave = open_wave(wav_path, fail);
  for (const Chunk& c : wave.chunks) {
    if (c.id != "fmt ") continue;
    // Sixteen bytes reach just past the bits-per-sample word at offset 14; longer format chunks
    // are read no further.
    const std::string body = wave.body(c, 16);
    if (body.size() < 16) throw fail("the format chunk is cut short");
    return static_cast<int>(get_le(body, 14, 2));
  }
  throw fail("it has no format chunk");
}

std::string bwf_ascii(const std::string& text) {
  std::string out;
  for (char32_t cp : code_points(text)) {
    if ((cp >= 0x20 && cp < 0x7F) || cp == '\r' || cp == '\n') {
      out.push_back(static_cast<char>(cp));  // printable ASCII and the line ends of the coding history
    } else if ((cp >= 0x0410 && cp <= 0x044F) || cp == 0x0401 || cp == 0x0451) {
      const bool upper = cp < 0x0430 || cp == 0x0401;
      // Capitals lie 0x20 below their small letters, and ё, outside the run, is spelled as е. Щ
      // (0x0429) becomes 0x0449, index 25, "shch", and then "Shch". The index stays within 0 to 31
      // for every letter let in by the condition above.
      const char32_t lower = cp == 0x0401 || cp == 0x0451 ? 0x0435 : (upper ? cp + 0x20 : cp);
      std::string latin = CYRILLIC_LATIN[lower - 0x0430];
      // The soft sign has an empty spelling, so there may be no first letter to raise. Only that
      // letter is raised, so an all-capitals word comes out in mixed case.
      if (upper && !latin.empty()) latin[0] = static_cast<char>(latin[0] - 'a' + 'A');
      out += latin;
    } else {
      out.push_back('_');
    }
  }
  return out;
}

BextFields delivery_bext(const LoudnessReport& report, const std::string& source_name, int frame_rate,
                         int bits_per_sample, int channels, std::time_t when) {
  BextFields f;
  const ReportTarget& t = report.target;
  // A named rule takes precedence over the job's own target, whose mode then decides the wording.
  const std::string aim = t.rule                ? "rule " + *t.rule
                          : t.mode == "peak_db" ? "peak target " + fixed_text(t.value, 1) + " dBTP"
                                                : "target " + fixed_text(t.value, 1) + " LUFS " + t.measure +
                                                      ", ceiling " + fixed_text(t.true_peak_dbtp, 1) + " dBTP";
  // The source name goes first, so when bext_chunk cuts the text to 256 bytes it is the end of the
  // target that is lost.
  f.description = source_name + "; " + aim;
  f.originator = "Quorlen";
  f.origination_date = local_time_text(when, "%Y-%m-%d");
  f.origination_time = local_time_text(when, "%H:%M:%S");
  f.loudness_value = report.output.integrated_lufs;
  f.loudness_range = report.output.loudness_range_lu;
  f.max_true_peak_level = report.output.true_peak_dbtp;
  f.max_momentary_loudness = report.output.max_momentary_lufs;
  f.max_short_term_loudness = report.output.max_short_term_lufs;
  const char* mode = channels == 1 ? "mono" : channels == 2 ? "stereo" : "multichannel";
  // Rate, bits and channels are taken from the caller as given, so they must describe the
  // delivered file. The closing CR LF survives bwf_ascii, which lets line ends through.
  f.coding_history = "A=PCM,F=" + std::to_string(frame_rate) + ",W=" + std::to_string(bits_per_sample) + ",M=" + mode +
                     ",T=Quorlen\r\n";
  return f;
}

}  // namespace quorlen
