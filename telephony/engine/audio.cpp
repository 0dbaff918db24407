// Audio: microphone gain, mutes, voice processing, devices, the level
// meters' energies, and the sound cards (real ones, else the null card).

#include "telephony/engine/instance.h"

#include "telephony/engine/null_sound_card.h"

#include <linphone/api/c-audio-device.h>

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>

namespace velkor::tel::engine {

template <class F>
void Instance::forEachDevice(F f)
{
    bctbx_list_t* devices = linphone_core_get_extended_audio_devices(core_);
    for (bctbx_list_t* it = devices; it; it = it->next)
        f(static_cast<LinphoneAudioDevice*>(it->data));
    bctbx_list_free_with_data(devices, reinterpret_cast<bctbx_list_free_func>(linphone_audio_device_unref));
}

SIPX_RESULT Instance::setInputVolume(int level)
{
    linphone_core_set_mic_gain_db(core_, inputGainDb(level));
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::muteInput(bool mute)
{
    inputMuted_ = mute;
    linphone_core_enable_mic(core_, mute ? FALSE : TRUE);
    for (auto& [h, conf] : confs_)
        linphone_conference_mute_microphone(conf.conference, mute ? TRUE : FALSE);
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::muteOutput(bool mute)
{
    outputMuted_ = mute;
    for (auto& [h, rec] : calls_)
        if (rec->call && running(rec->call))
            linphone_call_set_speaker_muted(rec->call, mute ? TRUE : FALSE);
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::setAgc(bool on)
{
    linphone_core_enable_agc(core_, on ? TRUE : FALSE);
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::setNoiseReduction(bool on)
{
    linphone_config_set_int(linphone_core_get_config(core_), "sound", "noisegate", on ? 1 : 0);
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::setEchoCancellation(bool on)
{
    linphone_core_enable_echo_cancellation(core_, on ? TRUE : FALSE);
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::setDevice(const std::string& name, bool input)
{
    const auto want = input ? LinphoneAudioDeviceCapabilityRecord : LinphoneAudioDeviceCapabilityPlay;
    SIPX_RESULT r = SIPX_RESULT_FAILURE;
    bctbx_list_t* devices = linphone_core_get_extended_audio_devices(core_);
    for (bctbx_list_t* it = devices; it; it = it->next) {
        auto* d = static_cast<LinphoneAudioDevice*>(it->data);
        if (!linphone_audio_device_has_capability(d, want) || name != linphone_audio_device_get_id(d))
            continue;
        if (input)
            linphone_core_set_default_input_audio_device(core_, d);
        else
            linphone_core_set_default_output_audio_device(core_, d);
        r = SIPX_RESULT_SUCCESS;
        break;
    }
    bctbx_list_free_with_data(devices, reinterpret_cast<bctbx_list_free_func>(linphone_audio_device_unref));
    return r;
}

std::vector<std::string> Instance::deviceNames(bool input)
{
    const auto want = input ? LinphoneAudioDeviceCapabilityRecord : LinphoneAudioDeviceCapabilityPlay;
    std::vector<std::string> names;
    bctbx_list_t* devices = linphone_core_get_extended_audio_devices(core_);
    for (bctbx_list_t* it = devices; it; it = it->next) {
        auto* d = static_cast<LinphoneAudioDevice*>(it->data);
        if (linphone_audio_device_has_capability(d, want))
            names.push_back(gbkOf(linphone_audio_device_get_id(d)));
    }
    bctbx_list_free_with_data(devices, reinterpret_cast<bctbx_list_free_func>(linphone_audio_device_unref));
    return names;
}

double Instance::energy(bool input)
{
    if (input ? inputMuted_ : outputMuted_)
        return 0.0;
    double best = 0.0;
    for (auto& [h, rec] : calls_) {
        if (!rec->call || !running(rec->call))
            continue;
        const float v = input ? linphone_call_get_record_volume(rec->call)
                              : linphone_call_get_play_volume(rec->call);
        best = std::max(best, energyOf(v));
    }
    return best;
}

// Real devices where there are any; the null card where there are none (or
// always, when the settings ask for it). ALSA lists its "default" device
// even on a machine without a sound card, so ALSA devices count only when
// ALSA has a card.
void Instance::setUpSoundCards()
{
    int card = -1;
    const bool alsaHasCard = snd_card_next(&card) == 0 && card >= 0;
    bool capture = false, playback = false;
    forEachDevice([&](LinphoneAudioDevice* d) {
        const std::string driver = linphone_audio_device_get_driver_name(d);
        if (driver == "ALSA" && !alsaHasCard)
            return;
        capture = capture || linphone_audio_device_has_capability(d, LinphoneAudioDeviceCapabilityRecord);
        playback = playback || linphone_audio_device_has_capability(d, LinphoneAudioDeviceCapabilityPlay);
    });
    if (capture && playback && !settings_.nullSoundCardOnly)
        return;
    NullCardSource source;
    source.tone = settings_.nullCaptureTone;
    if (!settings_.nullCapturePrompt.empty())
        source.prompt = std::make_shared<const std::vector<int16_t>>(settings_.nullCapturePrompt);
    source.echo = settings_.nullCaptureEcho;
    source.echoDelayMs = static_cast<int>(settings_.nullEchoDelay.count());
    registerNullSoundCard(linphone_core_get_ms_factory(core_), source);
    linphone_core_reload_sound_devices(core_);
    forEachDevice([&](LinphoneAudioDevice* d) {
        if (std::string(linphone_audio_device_get_driver_name(d)) != kNullSoundCardDriver)
            return;
        if (settings_.nullSoundCardOnly || !capture)
            linphone_core_set_default_input_audio_device(core_, d);
        if (settings_.nullSoundCardOnly || !playback) {
            linphone_core_set_default_output_audio_device(core_, d);
            linphone_core_set_ringer_device(core_, linphone_audio_device_get_id(d));
        }
    });
}

} // namespace velkor::tel::engine

namespace velkor::tel {

float inputGainDb(int level)
{
    level = std::clamp(level, 0, 100);
    return level == 0 ? -120.0f : static_cast<float>(20.0 * std::log10(level / 98.0));
}

double energyOf(float dbm0)
{
    if (!(dbm0 > -60.0f))  // -120 is silence; NaN too
        return 0.0;
    if (dbm0 >= 0.0f)
        return 100.0;
    return (dbm0 + 60.0) * 100.0 / 60.0;
}

} // namespace velkor::tel
