/*
 * Keeps one open handle on mixer device 0 of the backend in force and drives the speakers' master
 * volume through it, plus a separate per-call handle for setting a source line's volume.
 * OpenMainMixer must run before FindMasterVolume, which must succeed before SetMasterVolume or
 * GetMasterVolume can: the handle, line name and control name it records are their preconditions.
 * StartUp and SpeakerSliderMoved chain these steps, ignoring each result, so a missing mixer or
 * control makes the later steps fail without stopping the rest.
 */
#include "audio/mixer_main_window.h"

#include <algorithm>

namespace velkor::audio {

MainWindowMixer::~MainWindowMixer() { close(); }

void MainWindowMixer::close()
{
    if (mixer_ != kNoMixer)
        api_->mixerClose(mixer_);
    mixer_ = kNoMixer;
}

bool MainWindowMixer::OpenMainMixer()
{
    // Closes the old handle while api_ still names the backend that opened it; api_ is replaced
    // only afterwards.
    close();
    api_ = mixerApi();
    devices_ = api_->mixerGetNumDevs();
    caps_ = {};
    if (devices_ == 0)
        return true;
    if (api_->mixerOpen(mixer_, 0) != MMSYSERR_NOERROR) {
        // mixerOpen may have written into mixer_ before failing, so it is reset so that close()
        // will not pass that value on.
        mixer_ = kNoMixer;
        return false;
    }
    // The handle stays open even when reading the capabilities fails; only the result reports the
    // failure.
    return api_->mixerGetDevCaps(0, caps_) == MMSYSERR_NOERROR;
}

bool MainWindowMixer::FindMasterVolume()
{
    // Cleared first so that a failed search leaves SetMasterVolume and GetMasterVolume failing
    // rather than using a control found earlier.
    lineName_.clear();
    controlName_.clear();
    if (mixer_ == kNoMixer)
        return false;
    MixerLine line;
    line.componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    if (api_->mixerGetLineInfo(mixer_, line, MIXER_GETLINEINFOF_COMPONENTTYPE) != MMSYSERR_NOERROR)
        return false;
    MixerLineControls lc;
    lc.lineId = line.lineId;
    lc.controlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
    lc.count = 1;
    if (api_->mixerGetLineControls(mixer_, lc, MIXER_GETLINECONTROLSF_ONEBYTYPE) != MMSYSERR_NOERROR ||
        lc.controls.empty())
        return false;
    lineName_ = line.name;
    controlName_ = lc.controls.front().name;
    controlId_ = lc.controls.front().controlId;
    return true;
}

bool MainWindowMixer::SetMasterVolume(std::uint32_t value)
{
    if (mixer_ == kNoMixer || lineName_.empty() || controlName_.empty())
        return false;
    MixerControlDetails d;
    d.controlId = controlId_;
    // One channel means all channels as one, so every channel of the master volume gets `value`.
    d.channels = 1;
    d.values = {value};
    return api_->mixerSetControlDetails(mixer_, d, MIXER_SETCONTROLDETAILSF_VALUE) == MMSYSERR_NOERROR;
}

bool MainWindowMixer::GetMasterVolume(std::uint32_t& value)
{
    if (mixer_ == kNoMixer || lineName_.empty() || controlName_.empty())
        return false;
    MixerControlDetails d;
    d.controlId = controlId_;
    // With one channel, a read gives the largest channel value, not the left or the right one.
    d.channels = 1;
    if (api_->mixerGetControlDetails(mixer_, d, MIXER_GETCONTROLDETAILSF_VALUE) != MMSYSERR_NOERROR || d.values.empty())
        return false;
    value = d.values.front();
    return true;
}

bool MainWindowMixer::SetSourceLineVolume(std::uint32_t destinationType, std::uint32_t sourceType, std::uint32_t value)
{
    // Uses the backend in force now and a handle of its own, closed before returning, so it works
    // whether or not OpenMainMixer succeeded.
    const auto api = mixerApi();
    HMIXER mixer = kNoMixer;
    if (api->mixerOpen(mixer, 0) != MMSYSERR_NOERROR)
        return false;
    bool written = false;
    MixerLine dst;
    dst.componentType = destinationType;
    // Only the source lines matter here: a destination without controls of its
    // own (no master volume) still has its source lines' volumes set.
    if (api->mixerGetLineInfo(mixer, dst, MIXER_GETLINEINFOF_COMPONENTTYPE) == MMSYSERR_NOERROR) {
        for (std::uint32_t i = 0; i < dst.connections; ++i) {
            MixerLine src;
            src.destination = dst.destination;
            src.source = i;
            if (api->mixerGetLineInfo(mixer, src, MIXER_GETLINEINFOF_SOURCE) != MMSYSERR_NOERROR ||
                src.componentType != sourceType)
                continue;
            MixerLineControls lc;
            lc.lineId = src.lineId;
            lc.controlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
            lc.count = 1;
            if (api->mixerGetLineControls(mixer, lc, MIXER_GETLINECONTROLSF_ONEBYTYPE) == MMSYSERR_NOERROR &&
                !lc.controls.empty()) {
                MixerControlDetails d;
                d.controlId = lc.controls.front().controlId;
                d.channels = src.channels;
                d.values.assign(src.channels, value);
                written = api->mixerSetControlDetails(mixer, d, MIXER_SETCONTROLDETAILSF_VALUE) == MMSYSERR_NOERROR;
            }
            // Only the first source line of `sourceType` is tried: without a volume control it
            // still stops, leaving `written` false.
            break;
        }
    }
    api->mixerClose(mixer);
    return written;
}

void MainWindowMixer::StartUp()
{
    OpenMainMixer();
    FindMasterVolume();
    SetMasterVolume(kStartMasterVolume);
    SetSourceLineVolume(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, kStartWaveOutVolume);
}

void MainWindowMixer::SpeakerSliderMoved(int position)
{
    // The slider is inverted: top (0) is loudest. Position 20000 (the starting position) gives
    // 45535, the starting master volume; -5 clamps to 0 and gives 65535; 70000 clamps to 65535 and
    // gives 0.
    const auto volume = static_cast<std::uint32_t>(kSpeakerSliderMax - std::clamp(position, 0, kSpeakerSliderMax));
    SetMasterVolume(volume);
    SetSourceLineVolume(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, volume);
}

} // namespace velkor::audio
