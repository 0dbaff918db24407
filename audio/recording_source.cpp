/*
 * Selects the microphone on every waveform input device's recording line and reports the given
 * source line's volume bounds.
 */
#include "audio/recording_source.h"

#include "audio/mixer_api.h"
#include "audio/volume.h"

namespace velkor::audio {

std::int32_t CAudioCtrl::SelectRecordingSource(std::int32_t sourceLine, std::uint32_t* minimum, std::uint32_t* maximum)
{
    sourceLine_ = sourceLine;
    // Each device overwrites *minimum and *maximum, so they end holding the last device's bounds,
    // or kVolumeNone without its volume control.
    for (std::uint32_t device = 0; device < mixerApi()->waveInGetNumDevs(); ++device) {
        CVolumeCtrl volume(static_cast<std::uint32_t>(sourceLine), device);
        if (minimum)
            *minimum = volume.GetMinimum();
        if (maximum)
            *maximum = volume.GetMaximum();
        volume.SelectMicrophone();
    }
    return 100;
}

} // namespace velkor::audio
