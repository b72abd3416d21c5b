// Detection of hard clipping in decoded audio.
#pragma once

#include <cstddef>

#include "engine/audio/decoded_audio.h"

namespace quorlen {

// The number of samples that lie in runs of three or more consecutive equal
// values (per channel) at full scale or within one step of it, positive or
// negative. A step is one unit of the sample width for 1- and 2-byte audio
// and one 24-bit step (256 units) for 4-byte audio, whose sources are 24-bit,
// 32-bit or floating point. Reentrant; throws std::invalid_argument for an
// unsupported width.
std::size_t count_clipped_samples(const DecodedAudio& audio);
// The same for the samples `audio` views.
std::size_t count_clipped_samples(const PcmView& audio);

}  // namespace quorlen
