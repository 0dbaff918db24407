#include "audio/mixer_api.h"

#include "audio/mixer_memory.h"
#include "platform/module.h"

#include <mutex>

namespace velkor::audio {

namespace {

std::mutex g_mutex;
std::shared_ptr<MixerApi> g_api;

// The mixer over the machine's sound cards, from the module that holds the
// ALSA backend (loaded when the mixer is first used, so that the program does
// not load libasound at its start). Without the module: a mixer without
// devices, as on a machine without a sound card.
std::shared_ptr<MixerApi> systemMixer()
{
    using NewFn = MixerApi* (*)();
    const auto make = modules::loadFunction<NewFn>("velkor-alsa-mixer.so", VELKOR_ALSA_MIXER_BUILD_PATH,
                                                   "velkor_alsa_mixer_new", "no sound card mixer");
    return make ? std::shared_ptr<MixerApi>(make()) : std::make_shared<MemoryMixer>();
}

} // namespace

std::shared_ptr<MixerApi> mixerApi()
{
    std::lock_guard lock(g_mutex);
    if (!g_api)
        g_api = systemMixer();
    return g_api;
}

void setMixerApi(std::shared_ptr<MixerApi> api)
{
    std::lock_guard lock(g_mutex);
    g_api = std::move(api);
}

} // namespace velkor::audio
