// The channel step before the voice chain: how a multi-channel input is
// reduced (or kept) before it is processed.
#pragma once

#include <string>

#include "engine/audio/decoded_audio.h"

namespace quorlen {

// Whether `mode` is one of the modes apply_channel_mode takes: "keep",
// "mono", "left", "right", "dual_mono", "dual_centre".
bool is_channel_mode(const std::string& mode);

// Applies `mode` to `audio` in place:
//   keep       unchanged;
//   mono       one channel, the mean of all channels;
//   left/right one channel, the first/second channel (a mono input is kept);
//   dual_mono  one channel: each channel is first brought to the integrated
//              loudness (BS.1770) of the quietest channel that has one, so
//              that every voice contributes equally, then the mean is taken.
//              A channel without a measurable loudness is not changed.
//   dual_centre the same levelled mean in both channels of a stereo result
//              (identical left and right: the voices in the centre).
// No gain above 1 is applied, so the result stays within the input's range.
// A one-channel input is left as it is by every mode. Throws
// std::invalid_argument for an unknown mode.
void apply_channel_mode(DecodedAudio& audio, const std::string& mode);
// The same for audio held at its source's width: the same values result
// (a mean of packed 24-bit channels is held as int32).
void apply_channel_mode(CompactAudio& audio, const std::string& mode);

}  // namespace quorlen
