// Audio: microphone gain, mutes, voice processing, devices, the level
// meters' energies, and the sound cards (real ones, else the null card).

#include "telephony/engine/instance.h"

#include "telephony/engine/desktop_sound_card.h"
#include "telephony/engine/echo_canceller.h"
#include "telephony/engine/null_sound_card.h"

#include <linphone/api/c-audio-device.h>

#include <alsa/asoundlib.h>

#include <mediastreamer2/msfactory.h>
#include <mediastreamer2/mssndcard.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace velkor::tel::engine {
namespace {

bool alsaHasCard()
{
    int card = -1;
    return snd_card_next(&card) == 0 && card >= 0;
}

// A sound device as the engine knows it.
struct Card {
    std::string driver;
    std::string name; // UTF-8, as its driver names it
    std::string id;   // the engine's key
    bool capture = false;
    bool playback = false;
};

// The devices the lists show, in the engine's order: the desktop's sound
// server's when it has any (the desktop's names, its default devices first);
// else the other drivers', ALSA's only where ALSA has a card (it lists a
// "default" device even on a machine without one). The null card where no
// other device of the kind is listed, or the settings ask for it. Names are
// GBK; a name that repeats in a list gets " (2)", " (3)", ...
std::vector<ListedDevice> listed(const std::vector<Card>& cards, bool input, bool nullOnly)
{
    const bool desktop =
        std::any_of(cards.begin(), cards.end(), [](const Card& c) { return c.driver == kDesktopSoundCardDriver; });
    const bool withAlsa = !desktop && alsaHasCard();
    std::vector<const Card*> real, null;
    for (const Card& c : cards) {
        if (!(input ? c.capture : c.playback))
            continue;
        if (c.driver == kNullSoundCardDriver)
            null.push_back(&c);
        else if (c.driver == kDesktopSoundCardDriver || (!desktop && (c.driver != "ALSA" || withAlsa)))
            real.push_back(&c);
    }
    if (nullOnly || real.empty())
        real.insert(real.end(), null.begin(), null.end());
    std::vector<ListedDevice> out;
    std::map<std::string, int> seen;
    for (const Card* c : real) {
        std::string name = gbkOf(c->name.c_str());
        if (name.empty())
            name = gbkOf(c->id.c_str());
        const int n = ++seen[name];
        if (n > 1)
            name += " (" + std::to_string(n) + ")";
        out.push_back({name, c->id, c->driver});
    }
    return out;
}

std::vector<Card> cardsOf(MSSndCardManager* manager)
{
    std::vector<Card> cards;
    for (const MSList* it = ms_snd_card_manager_get_list(manager); it; it = it->next) {
        auto* card = static_cast<MSSndCard*>(it->data);
        const unsigned caps = ms_snd_card_get_capabilities(card);
        const char* driver = ms_snd_card_get_driver_type(card);
        const char* name = ms_snd_card_get_name(card);
        cards.push_back({driver ? driver : "", name ? name : "", ms_snd_card_get_string_id(card),
                         (caps & MS_SND_CARD_CAP_CAPTURE) != 0, (caps & MS_SND_CARD_CAP_PLAYBACK) != 0});
    }
    return cards;
}

bool hasRealDevice(const std::vector<ListedDevice>& devices)
{
    return std::any_of(devices.begin(), devices.end(),
                       [](const ListedDevice& d) { return d.driver != kNullSoundCardDriver; });
}

// The engine's default device first: the null card where it stands in for a
// missing kind (or the settings ask for it), else the first real device (the
// desktop's default device, where there is a desktop sound server).
std::vector<ListedDevice> defaultFirst(const std::vector<ListedDevice>& devices, bool nullOnly)
{
    const bool nullDefault = nullOnly || !hasRealDevice(devices);
    std::vector<ListedDevice> out;
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& d : devices)
            if ((d.driver == kNullSoundCardDriver) == (nullDefault == (pass == 0)))
                out.push_back(d);
    return out;
}

std::vector<std::string> namesOf(const std::vector<ListedDevice>& devices)
{
    std::vector<std::string> names;
    for (const auto& d : devices)
        names.push_back(d.name);
    return names;
}

} // namespace

std::vector<std::string> systemDeviceNames(bool input, bool reload)
{
    // One factory of the process, set up as an instance sets up its cards.
    static std::mutex mutex;
    static MSFactory* factory = nullptr;
    static bool nullCard = false;
    static std::vector<Card> cards;
    std::lock_guard lock(mutex);
    const bool nullOnly = currentSettings().nullSoundCardOnly;
    if (!factory) {
        SoundCardDetectionPause pause;
        factory = ms_factory_new_with_voip_and_directories(noPluginsDir().c_str(), nullptr);
        reload = true;
    }
    if (reload) {
        useDesktopSoundCards(factory, !nullOnly);
        MSSndCardManager* manager = ms_factory_get_snd_card_manager(factory);
        {
            SoundCardReload guard;
            ms_snd_card_manager_reload(manager);
        }
        cards = cardsOf(manager);
        const bool missing = !hasRealDevice(listed(cards, true, false)) || !hasRealDevice(listed(cards, false, false));
        if ((nullOnly || missing) && !nullCard) {
            addNullSoundCard(factory);
            nullCard = true;
            SoundCardReload guard;
            ms_snd_card_manager_reload(manager);
            cards = cardsOf(manager);
        }
    }
    return namesOf(defaultFirst(listed(cards, input, nullOnly), nullOnly));
}

template <class F> void Instance::forEachDevice(F f)
{
    bctbx_list_t* devices = linphone_core_get_extended_audio_devices(core_);
    for (bctbx_list_t* it = devices; it; it = it->next)
        f(static_cast<LinphoneAudioDevice*>(it->data));
    bctbx_list_free_with_data(devices, reinterpret_cast<bctbx_list_free_func>(linphone_audio_device_unref));
}

SIPX_RESULT Instance::setInputVolume(int level)
{
    // mediastreamer takes this "dB" value as a power ratio and scales the
    // samples by 10^(dB/10): half of it is the amplitude gain in dB.
    linphone_core_set_mic_gain_db(core_, inputGainDb(level) / 2.0f);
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

std::vector<ListedDevice> Instance::listedDevices(bool input)
{
    std::vector<Card> all;
    forEachDevice([&](LinphoneAudioDevice* d) {
        const char* driver = linphone_audio_device_get_driver_name(d);
        const char* name = linphone_audio_device_get_device_name(d);
        all.push_back({driver ? driver : "", name ? name : "", linphone_audio_device_get_id(d),
                       linphone_audio_device_has_capability(d, LinphoneAudioDeviceCapabilityRecord) != 0,
                       linphone_audio_device_has_capability(d, LinphoneAudioDeviceCapabilityPlay) != 0});
    });
    return defaultFirst(listed(all, input, settings_.nullSoundCardOnly), settings_.nullSoundCardOnly);
}

void Instance::reloadDevices()
{
    SoundCardReload guard;
    linphone_core_reload_sound_devices(core_);
}

// By the name the lists show, among the devices there now. A name no longer
// there (an unplugged headset), or none, leaves calls on the default device
// rather than silent.
SIPX_RESULT Instance::setDevice(const std::string& name, bool input)
{
    reloadDevices();
    const std::vector<ListedDevice> devices = listedDevices(input);
    if (devices.empty())
        return SIPX_RESULT_FAILURE;
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const ListedDevice& d) { return d.name == name; });
    selectDevice(it != devices.end() ? it->id : devices.front().id, input);
    return it != devices.end() ? SIPX_RESULT_SUCCESS : SIPX_RESULT_FAILURE;
}

void Instance::selectDevice(const std::string& id, bool input)
{
    const auto want = input ? LinphoneAudioDeviceCapabilityRecord : LinphoneAudioDeviceCapabilityPlay;
    forEachDevice([&](LinphoneAudioDevice* d) {
        if (!linphone_audio_device_has_capability(d, want) || id != linphone_audio_device_get_id(d))
            return;
        if (input)
            linphone_core_set_default_input_audio_device(core_, d);
        else
            linphone_core_set_default_output_audio_device(core_, d);
    });
}

std::vector<std::string> Instance::deviceNames(bool input, bool reload)
{
    if (reload)
        reloadDevices();
    return namesOf(listedDevices(input));
}

void Instance::publishEnergies()
{
    const bool sound = std::any_of(calls_.begin(), calls_.end(),
                                   [](const auto& c) { return c.second->call && running(c.second->call); });
    inputEnergy_.store(energy(true), std::memory_order_relaxed);
    outputEnergy_.store(energy(false), std::memory_order_relaxed);
    // The levels first: a reader that sees the sound stopped reads the 0s.
    if (soundRunning_.exchange(sound, std::memory_order_acq_rel) || !sound)
        return;
    if (soundStarted_)
        soundStarted_();
}

double Instance::energy(bool input)
{
    if (input ? inputMuted_ : outputMuted_)
        return 0.0;
    double best = 0.0;
    for (auto& [h, rec] : calls_) {
        if (!rec->call || !running(rec->call))
            continue;
        const float v = input ? linphone_call_get_record_volume(rec->call) : linphone_call_get_play_volume(rec->call);
        best = std::max(best, energyOf(v));
    }
    return best;
}

// The desktop's sound server's devices where it has any (in place of
// mediastreamer's PulseAudio driver), else ALSA's where ALSA has a card; the
// null card for a kind without devices (or always, when the settings ask for
// it). Calls use the default device until one is chosen.
void Instance::setUpSoundCards()
{
    // The echo canceller: our own (echo_canceller.cpp), which finds the echo's
    // delay itself; a desktop's speaker and microphone streams hold up to
    // ~200 ms between them (see desktop_sound_card.cpp), and that moves.
    registerEchoCanceller(linphone_core_get_ms_factory(core_));
    linphone_core_set_echo_canceller_filter_name(core_, kEchoCancellerFilter);
    useDesktopSoundCards(linphone_core_get_ms_factory(core_), !settings_.nullSoundCardOnly);
    reloadDevices();
    if (settings_.nullSoundCardOnly || !hasRealDevice(listedDevices(true)) || !hasRealDevice(listedDevices(false))) {
        NullCardSource source;
        source.tone = settings_.nullCaptureTone;
        if (!settings_.nullCapturePrompt.empty())
            source.prompt = std::make_shared<const std::vector<int16_t>>(settings_.nullCapturePrompt);
        source.echo = settings_.nullCaptureEcho;
        source.echoDelayMs = static_cast<int>(settings_.nullEchoDelay.count());
        source.speakerRecordFolder = settings_.nullSpeakerRecordFolder;
        registerNullSoundCard(linphone_core_get_ms_factory(core_), source);
        reloadDevices();
    }
    for (bool input : {true, false}) {
        const std::vector<ListedDevice> devices = listedDevices(input);
        if (devices.empty())
            continue;
        selectDevice(devices.front().id, input);
        if (!input)
            linphone_core_set_ringer_device(core_, devices.front().id.c_str());
    }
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
    if (!(dbm0 > -60.0f)) // -120 is silence; NaN too
        return 0.0;
    if (dbm0 >= 0.0f)
        return 100.0;
    return (dbm0 + 60.0) * 100.0 / 60.0;
}

} // namespace velkor::tel
