// The desktop's sound devices as the card manager's cards: detection, names,
// and the driver's place among the others (the streams are
// desktop_sound_card.cpp).
#include "telephony/engine/desktop_sound_card.h"
#include "telephony/engine/desktop_streams.h"

#include "platform/pulse.h"

#include <mediastreamer2/msfactory.h>
#include <mediastreamer2/msfilter.h>
#include <mediastreamer2/mssndcard.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::tel {
namespace {

using namespace std::chrono_literals;

// Listing the devices (a reload of the device list).
constexpr auto kListTimeout = 1500ms;

std::mutex g_detectionMutex;

struct CardData {
    std::string device; // the server's name of the sink or source
};

MSFilter* createReader(MSSndCard* card)
{
    return newDesktopStream(card->sndcardmanager->factory, false, static_cast<CardData*>(card->data)->device);
}

MSFilter* createWriter(MSSndCard* card)
{
    return newDesktopStream(card->sndcardmanager->factory, true, static_cast<CardData*>(card->data)->device);
}

void uninitCard(MSSndCard* card)
{
    delete static_cast<CardData*>(card->data);
    card->data = nullptr;
}

MSSndCardDesc g_cardDesc = {};

// A card's id is the engine's key of it: unique, stable while the device
// stays, and free of characters special in a regular expression (the card
// manager also matches ids as patterns).
std::string cardId(const pulse::Device& d, bool sink)
{
    std::string id =
        std::string(kDesktopSoundCardDriver) + (sink ? " sink <" : " source <") + std::to_string(d.index) + "> ";
    for (char c : d.name)
        id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return id;
}

MSSndCard* newCard(const pulse::Device& d, bool sink)
{
    MSSndCard* card = ms_snd_card_new(&g_cardDesc);
    card->name = ms_strdup(d.description.c_str());
    card->id = ms_strdup(cardId(d, sink).c_str());
    card->capabilities = sink ? MS_SND_CARD_CAP_PLAYBACK : MS_SND_CARD_CAP_CAPTURE;
    card->latency = kDesktopCardLatencyMs;
    card->data = new CardData{d.name};
    return card;
}

// Names as the desktop shows them; one that repeats among the devices of a
// kind gets " (2)", " (3)", ... in the server's order of the devices (not the
// lists' order, which puts the default first), so that a name stays with its
// device when the default changes.
void nameRepeats(std::vector<pulse::Device>& devices)
{
    std::vector<pulse::Device*> byIndex;
    for (auto& d : devices) {
        if (d.description.empty())
            d.description = d.name;
        byIndex.push_back(&d);
    }
    std::sort(byIndex.begin(), byIndex.end(),
              [](const pulse::Device* a, const pulse::Device* b) { return a->index < b->index; });
    std::map<std::string, int> seen;
    for (pulse::Device* d : byIndex) {
        const int n = ++seen[d->description];
        if (n > 1)
            d->description += " (" + std::to_string(n) + ")";
    }
}

// The server's playback devices, then its capture devices, each kind with
// its default first, ahead of the cards of every other driver.
void detect(MSSndCardManager* m)
{
    const std::shared_ptr<pulse::Link> link = pulse::Link::shared(kListTimeout);
    if (!link)
        return;
    std::optional<pulse::Devices> devices = pulse::listDevices(*link, kListTimeout);
    if (!devices)
        return;
    nameRepeats(devices->sinks);
    nameRepeats(devices->sources);
    std::vector<MSSndCard*> cards;
    for (const auto& d : devices->sinks)
        cards.push_back(newCard(d, true));
    for (const auto& d : devices->sources)
        cards.push_back(newCard(d, false));
    for (auto it = cards.rbegin(); it != cards.rend(); ++it)
        ms_snd_card_manager_prepend_card(m, *it);
}

} // namespace

void useDesktopSoundCards(MSFactory* factory, bool desktop)
{
    g_cardDesc.driver_type = kDesktopSoundCardDriver;
    g_cardDesc.detect = detect;
    g_cardDesc.create_reader = createReader;
    g_cardDesc.create_writer = createWriter;
    g_cardDesc.uninit = uninitCard;
    MSSndCardManager* m = ms_factory_get_snd_card_manager(factory);
    std::vector<MSSndCardDesc*> theirs;
    bool ours = false;
    for (MSList* d = m->descs; d; d = d->next) {
        auto* desc = static_cast<MSSndCardDesc*>(d->data);
        if (desc == &g_cardDesc)
            ours = true;
        else if (desc->driver_type && std::strcmp(desc->driver_type, "PulseAudio") == 0)
            theirs.push_back(desc);
    }
    for (MSSndCardDesc* desc : theirs)
        ms_snd_card_manager_unregister_desc(m, desc);
    if (desktop && !ours) {
        // Registering detects at once; the caller's reload detects them all.
        SoundCardDetectionPause pause;
        ms_snd_card_manager_register_desc(m, &g_cardDesc);
    } else if (!desktop && ours) {
        ms_snd_card_manager_unregister_desc(m, &g_cardDesc);
    }
}

SoundCardDetectionPause::SoundCardDetectionPause()
{
    g_detectionMutex.lock();
    ms_snd_card_manager_bypass_soundcard_detection(TRUE);
}

SoundCardDetectionPause::~SoundCardDetectionPause()
{
    ms_snd_card_manager_bypass_soundcard_detection(FALSE);
    g_detectionMutex.unlock();
}

SoundCardReload::SoundCardReload() { g_detectionMutex.lock(); }

SoundCardReload::~SoundCardReload() { g_detectionMutex.unlock(); }

} // namespace velkor::tel
