/*
 * Presents ALSA sound cards through the ModelMixer interface, as a mixer of destination lines,
 * source lines and controls. openSession opens a card's high-level control handle, readElements
 * keeps its usable mixer elements, and ModelBuilder turns them into a DeviceModel with a speakers
 * destination and a capture destination. While building, it records in the session's bindings
 * which element each control stands for and how that control is read. readControl and writeControl
 * follow a control's binding index back to its element and convert between the element and the
 * mixer's values: volumes between the element's range and 0 to 65535, switches into mutes,
 * enumerated items into one-hot lists. The device list is either fixed at construction or each
 * card found, named hw:N.
 */
#include "audio/mixer_alsa.h"

#include "audio/mixer_model.h"
#include "platform/gbk.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <map>
#include <optional>

namespace velkor::audio {

namespace {

// A missing or failing sound card is an ordinary condition here; keep ALSA's
// own messages off stderr.
void quietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

void quietAlsa()
{
    // call_once installs the handler for the whole process the first time any mixer is made; later
    // mixers leave it as it is.
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&quietAlsaErrors); });
}

using Wide = unsigned __int128;

// Unsigned subtraction gives max - min without overflow even for the widest range; for example,
// min = -2^63 and max = 2^63 - 1 give 2^64 - 1. The caller keeps min <= max.
unsigned long span(long min, long max) { return static_cast<unsigned long>(max) - static_cast<unsigned long>(min); }

bool endsWith(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// One control element of the device.
struct Element {
    snd_hctl_elem_t* elem = nullptr;
    std::string name;
    snd_ctl_elem_type_t type = SND_CTL_ELEM_TYPE_NONE;
    // The number of values (channels) the element holds; elements with none are dropped.
    unsigned count = 0;
    // The range of an integer element; a boolean gets 0 to 1, and an enumerated element keeps 0 to
    // 0.
    long min = 0, max = 0;
    std::vector<std::string> items; // of an enumerated element
};

// How a control maps onto its element: a volume scales the integer, a mute inverts the switch, and
// a selector turns the enumerated item into a one-hot list.
enum class Kind { Volume, Mute, Selector };

// An entry of the session's bindings, indexed by ControlModel::binding. The element pointer points
// into AlsaSession::elements, whose std::map nodes keep their addresses as entries are added.
struct Binding {
    const Element* element = nullptr;
    Kind kind = Kind::Volume;
};

// Owns the control handle and everything built from it; openSession points the base's model at
// device, so that model lives as long as the session.
struct AlsaSession : ModelMixer::Session {
    ~AlsaSession() override
    {
        if (hctl)
            snd_hctl_close(hctl);
    }
    snd_hctl_t* hctl = nullptr;
    DeviceModel device;
    // Keyed by element name, which the builder's lookups such as "Master Playback Volume" rely on;
    // for a repeated name, emplace keeps the first element.
    std::map<std::string, Element> elements;
    std::vector<std::string> order; // element names as the device lists them
    std::vector<Binding> bindings;
};

// Model names are kept in GBK; ALSA's names are converted from UTF-8.
std::string gbkName(const std::string& utf8) { return gbk::fromUtf8(utf8).text; }

// Keeps only elements on the mixer interface with index 0 that are readable and writable, have at
// least one value, and are integer, boolean or enumerated.
void readElements(AlsaSession& s)
{
    snd_ctl_elem_id_t* id;
    snd_ctl_elem_id_alloca(&id);
    snd_ctl_elem_info_t* info;
    snd_ctl_elem_info_alloca(&info);
    for (snd_hctl_elem_t* e = snd_hctl_first_elem(s.hctl); e; e = snd_hctl_elem_next(e)) {
        snd_hctl_elem_get_id(e, id);
        if (snd_ctl_elem_id_get_interface(id) != SND_CTL_ELEM_IFACE_MIXER || snd_ctl_elem_id_get_index(id) != 0)
            continue;
        if (snd_hctl_elem_info(e, info) < 0)
            continue;
        Element el;
        el.elem = e;
        el.name = snd_ctl_elem_id_get_name(id);
        el.type = snd_ctl_elem_info_get_type(info);
        el.count = snd_ctl_elem_info_get_count(info);
        if (el.count == 0 || !snd_ctl_elem_info_is_readable(info) || !snd_ctl_elem_info_is_writable(info))
            continue;
        if (el.type == SND_CTL_ELEM_TYPE_INTEGER) {
            el.min = snd_ctl_elem_info_get_min(info);
            el.max = snd_ctl_elem_info_get_max(info);
        } else if (el.type == SND_CTL_ELEM_TYPE_BOOLEAN) {
            el.max = 1;
        } else if (el.type == SND_CTL_ELEM_TYPE_ENUMERATED) {
            // Each item name is fetched by setting the item index and querying the info again.
            const unsigned n = snd_ctl_elem_info_get_items(info);
            for (unsigned i = 0; i < n; ++i) {
                snd_ctl_elem_info_set_item(info, i);
                if (snd_hctl_elem_info(e, info) < 0)
                    break;
                el.items.emplace_back(snd_ctl_elem_info_get_item_name(info));
            }
            // An enumerated element with no items, or whose item names could not all be read, is
            // skipped, so a selector never has a gap.
            if (el.items.size() != n || n == 0)
                continue;
        } else {
            continue;
        }
        s.order.push_back(el.name);
        s.elements.emplace(el.name, std::move(el));
    }
}

// Builds the device description of the session's elements (see mixer_alsa.h).
class ModelBuilder {
public:
    explicit ModelBuilder(AlsaSession& s) : s_(s) {}

    // Collects base names in device order, then builds the speakers destination and then the
    // capture destination, each only if it has something to show. Last, it numbers the model and
    // links the selector's items to their lines.
    void build(std::string name)
    {
        DeviceModel& m = s_.device;
        m.name = gbkName(name);
        std::vector<std::string> playback, capture; // base names in element order
        const Element* selector = nullptr;
        for (const auto& n : s_.order) {
            const Element& el = s_.elements.at(n);
            // For example, "PCM Playback Volume" gives the base "PCM". Master is left out because
            // it becomes the destination line's own control.
            if (const auto base = baseOf(n, " Playback Volume", " Playback Switch"); base && *base != "Master")
                addOnce(playback, *base);
            if (const auto base = baseOf(n, " Capture Volume", " Capture Switch"))
                addOnce(capture, *base);
            // The first enumerated element named like a capture source becomes the selector; any
            // later one is ignored.
            if (el.type == SND_CTL_ELEM_TYPE_ENUMERATED && !selector &&
                (endsWith(n, "Capture Source") || n == "Input Source"))
                selector = &el;
        }

        const Element* masterVol = volume("Master Playback Volume");
        const Element* masterSw = boolean("Master Playback Switch");
        if (masterVol || masterSw || !playback.empty()) {
            DestinationModel d;
            d.line.line.componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
            // Without a Master element the destination is named Speakers and has no controls of
            // its own, only its sources.
            d.line.line.name = d.line.line.shortName = masterVol || masterSw ? "Master" : "Speakers";
            addVolumeAndMute(d.line, masterVol, masterSw);
            for (const auto& b : playback) {
                LineModel src;
                src.line.componentType = alsaComponentType(b);
                src.line.name = src.line.shortName = gbkName(b);
                addVolumeAndMute(src, volume(b + " Playback Volume"), boolean(b + " Playback Switch"));
                d.sources.push_back(std::move(src));
            }
            m.destinations.push_back(std::move(d));
        }

        const Element* captureVol = volume("Capture Volume");
        const Element* captureSw = boolean("Capture Switch");
        if (selector || captureVol || captureSw || !capture.empty()) {
            DestinationModel d;
            d.line.line.componentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
            d.line.line.name = d.line.line.shortName = "Capture";
            if (selector) {
                // The MUX control lists every enumerated item, each of which can be on or off,
                // hence maximum 1.
                ControlModel c = control(*selector, Kind::Selector, MIXERCONTROL_CONTROLTYPE_MUX, d.line);
                c.control.controlFlags |= MIXERCONTROL_CONTROLF_MULTIPLE;
                c.control.multipleItems = static_cast<std::uint32_t>(selector->items.size());
                c.control.maximum = 1;
                for (const auto& item : selector->items)
                    c.items.push_back({0, 0, gbkName(item)});
                d.line.controls.push_back(std::move(c));
                // Source i is item n - 1 - i.
                for (auto it = selector->items.rbegin(); it != selector->items.rend(); ++it) {
                    LineModel src;
                    src.line.componentType = alsaComponentType(*it);
                    src.line.name = src.line.shortName = gbkName(*it);
                    const Element* own = volume(*it + " Capture Volume");
                    // A source without its own capture volume gets the destination's Capture
                    // Volume element, so both controls move the same element.
                    addVolumeAndMute(src, own ? own : captureVol, boolean(*it + " Capture Switch"));
                    d.sources.push_back(std::move(src));
                }
            }
            addVolumeAndMute(d.line, captureVol, captureSw);
            // With a selector, its items are the sources, so per-base capture elements are not
            // added as further sources.
            if (!selector) {
                for (const auto& b : capture) {
                    LineModel src;
                    src.line.componentType = alsaComponentType(b);
                    src.line.name = src.line.shortName = gbkName(b);
                    addVolumeAndMute(src, volume(b + " Capture Volume"), boolean(b + " Capture Switch"));
                    d.sources.push_back(std::move(src));
                }
            }
            m.destinations.push_back(std::move(d));
        }

        // numberModel assigns the line IDs that the loop below reads, so the linking has to come
        // after it.
        numberModel(m);
        // A selector item names the line it selects.
        for (auto& d : m.destinations) {
            for (auto& c : d.line.controls) {
                if (c.control.controlType != MIXERCONTROL_CONTROLTYPE_MUX)
                    continue;
                const std::size_t n = c.items.size();
                // Item j names source n - 1 - j, which undoes the reversed order. With items Mic,
                // Line, CD the sources are CD, Line, Mic, so item 0 (Mic) gets source 2's ID.
                for (std::size_t j = 0; j < n && n - 1 - j < d.sources.size(); ++j)
                    c.items[j].param1 = d.sources[n - 1 - j].line.lineId;
            }
        }
    }

private:
    // Removes the first matching suffix; a name that is nothing but the suffix gives no base, so a
    // base is never empty.
    static std::optional<std::string> baseOf(const std::string& name, std::string_view a, std::string_view b)
    {
        for (auto suffix : {a, b})
            if (endsWith(name, suffix) && name.size() > suffix.size())
                return name.substr(0, name.size() - suffix.size());
        return std::nullopt;
    }
    static void addOnce(std::vector<std::string>& v, const std::string& s)
    {
        if (std::find(v.begin(), v.end(), s) == v.end())
            v.push_back(s);
    }
    // Returns an element only when both name and type match, so, for example, an enumerated
    // "Capture Switch" is not taken for a mute.
    const Element* find(const std::string& name, snd_ctl_elem_type_t type) const
    {
        auto it = s_.elements.find(name);
        return it != s_.elements.end() && it->second.type == type ? &it->second : nullptr;
    }
    const Element* volume(const std::string& name) const { return find(name, SND_CTL_ELEM_TYPE_INTEGER); }
    const Element* boolean(const std::string& name) const { return find(name, SND_CTL_ELEM_TYPE_BOOLEAN); }

    ControlModel control(const Element& el, Kind kind, std::uint32_t type, LineModel& line)
    {
        // A line's channel count is the largest value count of any element bound to it.
        line.line.channels = std::max(line.line.channels, el.count);
        ControlModel c;
        c.control.controlType = type;
        // A single-value element makes the control uniform: one value stands for every channel.
        c.control.controlFlags = el.count == 1 ? MIXERCONTROL_CONTROLF_UNIFORM : 0;
        c.control.name = c.control.shortName = gbkName(el.name);
        // The control's binding is the index its element and kind get in the session's bindings.
        c.binding = s_.bindings.size();
        s_.bindings.push_back({&el, kind});
        return c;
    }

    void addVolumeAndMute(LineModel& line, const Element* vol, const Element* sw)
    {
        if (vol) {
            ControlModel c = control(*vol, Kind::Volume, MIXERCONTROL_CONTROLTYPE_VOLUME, line);
            // Volumes are shown as 0 to 65535; steps is the element's raw span capped at 65535, so
            // a range of 0 to 31 gives 31 steps.
            c.control.maximum = 65535;
            c.control.steps = static_cast<std::uint32_t>(std::min<unsigned long>(span(vol->min, vol->max), 65535));
            line.controls.push_back(std::move(c));
        }
        if (sw) {
            ControlModel c = control(*sw, Kind::Mute, MIXERCONTROL_CONTROLTYPE_MUTE, line);
            c.control.maximum = 1;
            line.controls.push_back(std::move(c));
        }
    }

    AlsaSession& s_;
};

class AlsaMixer final : public ModelMixer {
public:
    explicit AlsaMixer(std::optional<std::vector<std::string>> devices) : fixed_(std::move(devices)) { quietAlsa(); }

    // Each call lists the devices again, so without a fixed list, cards that come or go are seen.
    unsigned mixerGetNumDevs() override { return static_cast<unsigned>(deviceNames().size()); }

    // A recording device is a mixer device whose model has a capture destination; finding them
    // opens and builds every device in turn.
    unsigned waveInGetNumDevs() override
    {
        unsigned n = 0;
        for (unsigned id = 0; id < mixerGetNumDevs(); ++id)
            n += hasRecording(id);
        return n;
    }

    // Counts recording devices in mixer order; if only devices 0 and 2 record, wave-in 1 is mixer
    // 2.
    MMRESULT mixerGetIdOfWaveIn(unsigned waveInId, unsigned& mixerId) override
    {
        unsigned n = 0;
        for (unsigned id = 0; id < mixerGetNumDevs(); ++id) {
            if (hasRecording(id) && n++ == waveInId) {
                mixerId = id;
                return MMSYSERR_NOERROR;
            }
        }
        return MMSYSERR_BADDEVICEID;
    }

protected:
    MMRESULT openSession(unsigned mixerId, std::unique_ptr<Session>& session) override
    {
        const auto names = deviceNames();
        if (mixerId >= names.size())
            return MMSYSERR_BADDEVICEID;
        auto s = std::make_unique<AlsaSession>();
        // On failure the handle is cleared, so that the session's destructor does not close it.
        if (snd_hctl_open(&s->hctl, names[mixerId].c_str(), 0) < 0) {
            s->hctl = nullptr;
            return MMSYSERR_NODRIVER;
        }
        // The handle is open here; freeing s on this return closes it.
        if (snd_hctl_load(s->hctl) < 0)
            return MMSYSERR_NODRIVER;
        readElements(*s);
        std::string name = names[mixerId];
        snd_ctl_card_info_t* info;
        snd_ctl_card_info_alloca(&info);
        // The card's own name is used in place of the hw: string when ALSA gives a non-empty one.
        if (snd_ctl_card_info(snd_hctl_ctl(s->hctl), info) >= 0 && *snd_ctl_card_info_get_name(info))
            name = snd_ctl_card_info_get_name(info);
        ModelBuilder(*s).build(name);
        s->model = &s->device;
        session = std::move(s);
        return MMSYSERR_NOERROR;
    }

    MMRESULT readControl(Session& session, const ControlModel& c, const MixerLine& line,
                         std::vector<std::uint32_t>& values) override
    {
        auto& s = static_cast<AlsaSession&>(session);
        // The binding index stored in the control picks the element and how its values are
        // converted.
        const Binding& b = s.bindings.at(c.binding);
        const Element& el = *b.element;
        snd_ctl_elem_value_t* v;
        snd_ctl_elem_value_alloca(&v);
        if (snd_hctl_elem_read(el.elem, v) < 0)
            return MMSYSERR_ERROR;
        const std::uint32_t channels = storedChannels(c, line);
        const std::uint32_t items = itemCount(c);
        values.assign(std::size_t{channels} * items, 0);
        for (std::uint32_t ch = 0; ch < channels; ++ch) {
            // readElements keeps only elements with at least one value, so channels beyond the
            // element's count repeat its last value; a mono element gives its one value to every
            // channel.
            const unsigned i = std::min(ch, el.count - 1);
            switch (b.kind) {
            case Kind::Volume:
                values[ch] = alsaToMixerValue(snd_ctl_elem_value_get_integer(v, i), el.min, el.max);
                break;
            // An ALSA switch is on when sound passes, so the mute value is its inverse.
            case Kind::Mute: values[ch] = snd_ctl_elem_value_get_boolean(v, i) ? 0 : 1; break;
            case Kind::Selector: {
                const unsigned item = snd_ctl_elem_value_get_enumerated(v, i);
                // An item index beyond the list leaves that channel's entries all zero.
                if (item < items)
                    values[std::size_t{ch} * items + item] = 1;
                break;
            }
            }
        }
        return MMSYSERR_NOERROR;
    }

    MMRESULT writeControl(Session& session, const ControlModel& c, const MixerLine& line,
                          const std::vector<std::uint32_t>& values) override
    {
        auto& s = static_cast<AlsaSession&>(session);
        const Binding& b = s.bindings.at(c.binding);
        const Element& el = *b.element;
        snd_ctl_elem_value_t* v;
        snd_ctl_elem_value_alloca(&v);
        if (snd_hctl_elem_read(el.elem, v) < 0)
            return MMSYSERR_ERROR;
        const std::uint32_t channels = storedChannels(c, line);
        const std::uint32_t items = itemCount(c);
        // Runs over the element's values; a value past the last stored channel takes that last
        // channel's value.
        for (unsigned i = 0; i < el.count; ++i) {
            const std::size_t ch = std::min<std::size_t>(i, channels - 1);
            switch (b.kind) {
            case Kind::Volume:
                // Any out-of-range value returns before the write below, so the element is left
                // unchanged.
                if (values[ch] > 65535)
                    return MIXERR_INVALVALUE;
                snd_ctl_elem_value_set_integer(v, i, mixerToAlsaValue(values[ch], el.min, el.max));
                break;
            case Kind::Mute:
                if (values[ch] > 1)
                    return MIXERR_INVALVALUE;
                snd_ctl_elem_value_set_boolean(v, i, values[ch] ? 0 : 1);
                break;
            case Kind::Selector: {
                // Exactly one item on: an enumerated control always selects one.
                const auto first = values.begin() + static_cast<long>(ch * items);
                if (std::count_if(first, first + items, [](std::uint32_t x) { return x != 0; }) != 1)
                    return MIXERR_INVALVALUE;
                const auto on = std::find_if(first, first + items, [](std::uint32_t x) { return x != 0; });
                snd_ctl_elem_value_set_enumerated(v, i, static_cast<unsigned>(on - first));
                break;
            }
            }
        }
        return snd_hctl_elem_write(el.elem, v) < 0 ? MMSYSERR_ERROR : MMSYSERR_NOERROR;
    }

private:
    std::vector<std::string> deviceNames() const
    {
        // A fixed list, such as makeAlsaMixer passes, is returned as it is.
        if (fixed_)
            return *fixed_;
        std::vector<std::string> names;
        int card = -1;
        // snd_card_next steps from -1 through each card and sets -1 after the last one.
        while (snd_card_next(&card) == 0 && card >= 0)
            names.push_back("hw:" + std::to_string(card));
        return names;
    }

    bool hasRecording(unsigned id)
    {
        std::unique_ptr<Session> s;
        if (openSession(id, s) != MMSYSERR_NOERROR)
            return false;
        for (const auto& d : s->model->destinations)
            if (d.line.line.componentType == MIXERLINE_COMPONENTTYPE_DST_WAVEIN)
                return true;
        return false;
    }

    const std::optional<std::vector<std::string>> fixed_;
};

} // namespace

// An empty or inverted range reads as 0, and a raw value outside the range is clamped. The
// position is rounded to 0 to 65535: min 0, max 31 and raw 16 give (16 * 65535 + 15) / 31 = 33825.
std::uint32_t alsaToMixerValue(long raw, long min, long max)
{
    if (max <= min)
        return 0;
    raw = std::clamp(raw, min, max);
    const Wide s = span(min, max);
    return static_cast<std::uint32_t>((Wide{span(min, raw)} * 65535 + s / 2) / s);
}

// Does the inverse with rounding: 33825 over 0 to 31 gives (33825 * 31 + 32767) / 65535 = 16, so a
// value read back writes back unchanged.
long mixerToAlsaValue(std::uint32_t value, long min, long max)
{
    if (max <= min)
        return min;
    const Wide offset = (Wide{std::min<std::uint32_t>(value, 65535)} * span(min, max) + 32767) / 65535;
    // Adding in unsigned arithmetic and converting back yields min + offset even when min is
    // negative.
    return static_cast<long>(static_cast<unsigned long>(min) + static_cast<unsigned long>(offset));
}

// Splits the name into words at spaces and hyphens; a microphone word is Mic, Microphone, or Mic
// followed by digits, such as Mic2. The checks run in order, so "Mic Line" counts as a microphone.
std::uint32_t alsaComponentType(std::string_view name)
{
    if (name == "PCM")
        return MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < name.size();) {
        // find_first_of returns npos when no separator is left, and min turns that into the name's
        // length.
        const std::size_t end = std::min(name.find_first_of(" -", i), name.size());
        if (end > i)
            words.push_back(name.substr(i, end - i));
        i = end + 1;
    }
    auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
    for (auto w : words) {
        if (w == "Mic" || w == "Microphone" ||
            (w.size() > 3 && w.substr(0, 3) == "Mic" &&
             std::all_of(w.begin() + 3, w.end(), [](char c) { return c >= '0' && c <= '9'; })))
            return MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
    }
    if (has("Line"))
        return MIXERLINE_COMPONENTTYPE_SRC_LINE;
    if (has("CD"))
        return MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC;
    if (has("Aux"))
        return MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY;
    if (has("Phone"))
        return MIXERLINE_COMPONENTTYPE_SRC_TELEPHONE;
    if (has("Beep") || name == "PC Speaker")
        return MIXERLINE_COMPONENTTYPE_SRC_PCSPEAKER;
    if (has("Synth"))
        return MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER;
    if (has("IEC958") || has("SPDIF") || has("Digital"))
        return MIXERLINE_COMPONENTTYPE_SRC_DIGITAL;
    return MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED;
}

// The given list becomes the fixed list, so even an empty vector means no devices rather than
// every card.
std::shared_ptr<MixerApi> makeAlsaMixer(std::vector<std::string> devices)
{
    return std::make_shared<AlsaMixer>(std::move(devices));
}

} // namespace velkor::audio

// The module's entry (velkor-alsa-mixer.so): the mixer over the machine's cards.
extern "C" __attribute__((visibility("default"))) velkor::audio::MixerApi* velkor_alsa_mixer_new()
{
    // Passing no list makes the mixer enumerate the machine's cards on each call.
    return new velkor::audio::AlsaMixer(std::nullopt);
}
