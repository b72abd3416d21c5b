// Broadcast WAV: the `bext` chunk, version 2 (EBU Tech 3285), with the
// loudness fields of a delivered file, put into an existing WAV file before
// its `data` chunk. The samples and every other chunk stay byte for byte as
// they were; readers that do not know `bext` skip it by its size.
//
// Thread safety: reentrant. Errors: AudioFileError naming the file.
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "engine/loudness/loudness_report.h"

namespace quorlen {

// The fields of a `bext` chunk. Texts are written as ASCII, cut to their
// field's size and padded with NUL (see bwf_ascii for other characters).
struct BextFields {
  std::string description;           // at most 256 characters
  std::string originator;            // at most 32
  std::string originator_reference;  // at most 32
  std::string origination_date;      // "yyyy-mm-dd"
  std::string origination_time;      // "hh:mm:ss"
  uint64_t time_reference = 0;       // first sample's count since midnight
  // Loudness fields; -inf (or any value that is not finite) means "not
  // measured" and is written as 0x7FFF. Others are written as value x 100,
  // rounded to the nearest integer (ties to even), within the signed 16-bit
  // range below 0x7FFF.
  double loudness_value = -std::numeric_limits<double>::infinity();           // LUFS
  double loudness_range = -std::numeric_limits<double>::infinity();           // LU
  double max_true_peak_level = -std::numeric_limits<double>::infinity();      // dBTP
  double max_momentary_loudness = -std::numeric_limits<double>::infinity();   // LUFS
  double max_short_term_loudness = -std::numeric_limits<double>::infinity();  // LUFS
  std::string coding_history;                                                 // EBU R 98 lines, each ended by CR LF
};

// The value stored for a loudness field: round(value x 100), or 0x7FFF.
int16_t bext_loudness_word(double value);

// The whole chunk: "bext", its size, the 602-byte fixed part and the coding
// history, padded with one NUL to an even byte count when needed.
std::string bext_chunk(const BextFields& fields);

// Puts `fields` as a `bext` chunk before the `data` chunk of the WAV file at
// `wav_path` (replacing a `bext` chunk it may already have) and corrects the
// RIFF size. The file is rewritten beside itself and renamed over the
// original, so a failure leaves the original as it was. Throws AudioFileError
// for a file that is not a RIFF WAVE file with a `data` chunk, an RF64 file,
// or one that would outgrow the RIFF size limit.
void write_bext_chunk(const std::string& wav_path, const BextFields& fields);

// The `bext` fields of the WAV file at `wav_path`, or nullopt when it has
// none; loudness words of 0x7FFF read as -inf. Throws AudioFileError for a
// file that is not a RIFF WAVE file.
std::optional<BextFields> read_bext_chunk(const std::string& wav_path);

// The bits per sample of the WAV file's format chunk (the container size:
// 24 for 24-bit PCM). Throws AudioFileError for a file that is not a RIFF
// WAVE file or has no format chunk.
int wav_bits_per_sample(const std::string& wav_path);

// `text` (UTF-8) as printable ASCII: Cyrillic letters transliterated (as in
// Russian passports, "Щ" -> "Shch"), control characters and other
// characters replaced by "_".
std::string bwf_ascii(const std::string& text);

// The chunk of a delivered file: Description = the source file name and the
// rule (or the job's own target), Originator "Quorlen", the date and time of
// `when` (local time), the output figures of `report`, and the coding
// history "A=PCM,F=<rate>,W=<bits>,M=<mono|stereo|multichannel>,T=Quorlen".
BextFields delivery_bext(const LoudnessReport& report, const std::string& source_name, int frame_rate,
                         int bits_per_sample, int channels, std::time_t when = std::time(nullptr));

}  // namespace quorlen
