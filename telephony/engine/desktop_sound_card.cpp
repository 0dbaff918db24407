#include "telephony/engine/desktop_sound_card.h"
#include "telephony/engine/desktop_streams.h"

#include "platform/pulse.h"

#include <mediastreamer2/msfactory.h>
#include <mediastreamer2/msfilter.h>
#include <mediastreamer2/msqueue.h>
#include <mediastreamer2/mssndcard.h>
#include <mediastreamer2/msticker.h>

#include <algorithm>
#include <atomic>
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

// Connecting for a call's start (the engine thread waits), and again during
// a call (the media thread waits; at most once a second).
constexpr auto kOpenTimeout = 1000ms;
constexpr auto kRetryTimeout = 100ms;
constexpr uint64_t kRetryMs = 1000;
// The speaker's buffer at the server (asked for: the server may grant less),
// and the microphone's fragments; the media ticker hands over 10 ms at a
// time. A smaller speaker buffer runs dry now and then where the server
// wakes up late (a busy machine, a server without real-time scheduling).
constexpr int kPlaybackTargetMs = 120;
constexpr int kCaptureFragmentMs = 20;
// What the microphone keeps in hand against late fragments (with the echo
// canceller on, the speaker is fed at the microphone's pace).
constexpr int kCaptureInHandMs = 40;
static_assert(kDesktopCardLatencyMs == kPlaybackTargetMs + kCaptureInHandMs);
// What the speaker may hold on our side. What stays above the first for a
// second is dropped (the call's clock and the device's drift apart); above
// the second at once (a device that stalls). Dropped here, after the echo
// canceller: a drop asked of the call's audio ahead of it is undone by the
// canceller, which pads its reference (and the speaker) with silence to keep
// the echo where it learnt it.
constexpr uint32_t kPlaybackBacklogMs = 60;
constexpr uint32_t kFlowControlIntervalMs = 1000;
constexpr int kPlaybackBacklogCapMs = 200;

// One call's stream to or from the server.
struct Stream {
    explicit Stream(bool playback) : playback(playback) {}

    const bool playback;
    std::string device; // empty: the server's default device
    int rate = 8000;
    int channels = 1;
    std::shared_ptr<pulse::Link> link;
    pa_stream* stream = nullptr;
    bool namedDeviceFailed = false; // the server refused the device: the default from now on
    uint64_t retryAt = 0;           // ticker time of the next attempt

    // Capture.
    MSBufferizer captured{}; // read from the server, not yet handed on
    bool flowing = false;    // handing on (a fragment was in hand first)
    uint64_t flowSince = 0;  // ticker time
    uint64_t flowFrames = 0; // handed on (or skipped) since
    bool uncorked = false;
    bool silent = false;      // no stream: silence at the ticker's pace
    uint64_t silentSince = 0; // ticker time
    uint64_t silentFrames = 0;

    // Playback.
    MSFlowControlledBufferizer backlog{};
    std::atomic<bool> underflowed{false}; // set on the server connection's thread
    bool aligned = false;                 // written to the server since the stream opened
    double inFlight = -1;                 // bytes at the server and in hand, on average
};

size_t bytesOf(const Stream& s, int ms)
{
    return static_cast<size_t>(s.rate) * static_cast<size_t>(ms) / 1000 * 2 * static_cast<size_t>(s.channels);
}

// What the server holds ahead of what it plays now.
size_t serverFill(const Stream& s)
{
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(s.stream);
    const size_t writable = pa_stream_writable_size(s.stream);
    if (!attr || writable == static_cast<size_t>(-1))
        return 0;
    return attr->tlength > writable ? attr->tlength - writable : 0;
}

// Hands the server what it asks for, as much as is in hand. With the
// server's lock held (it calls from its own thread when it wants more, the
// media thread calls at every tick).
//
// The server never waits for a full buffer (no pre-buffering): when it runs
// dry it plays silence and goes on. The sound then goes out again with the
// delay it had before (what was in flight: at the server and in hand, as
// measured while all went well): silence makes up for what is missing, and
// what is too late is dropped. Pre-buffering would make the speaker wait
// instead, and every later word come that much later; the echo canceller
// would have to learn the echo anew each time.
void play(Stream& s, size_t wanted)
{
    const size_t frame = 2 * static_cast<size_t>(s.channels);
    const bool realign = !s.aligned || s.underflowed.exchange(false);
    size_t pad = 0;
    if (realign) {
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(s.stream);
        const size_t target = s.inFlight > 0 ? static_cast<size_t>(s.inFlight) : attr ? attr->tlength : 0;
        const size_t avail = ms_flow_controlled_bufferizer_get_avail(&s.backlog);
        const size_t keep = std::min(avail, target) / frame * frame;
        if (s.aligned)
            ms_message("VelkorDesktopWrite: the server ran dry; %zu bytes late dropped, %zu of silence", avail - keep,
                       (target - keep) / frame * frame);
        ms_flow_controlled_bufferizer_skip_bytes(&s.backlog, avail - keep);
        pad = (target - keep) / frame * frame;
        wanted = std::max(wanted, keep);
    }
    size_t bytes = std::min(ms_flow_controlled_bufferizer_get_avail(&s.backlog), wanted);
    bytes -= bytes % frame;
    if (bytes == 0 && pad == 0) {
        if (realign)
            s.underflowed = s.aligned; // again at the next chance
        return;
    }
    std::vector<uint8_t> data(std::max(bytes, pad));
    if (realign) {
        // Silence from what plays now on (a hole would count as running dry).
        pa_stream_write(s.stream, data.data(), pad, nullptr, 0, PA_SEEK_RELATIVE_ON_READ);
        s.aligned = true;
    }
    if (bytes == 0)
        return;
    ms_flow_controlled_bufferizer_read(&s.backlog, data.data(), bytes);
    pa_stream_write(s.stream, data.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE);
}

// Starts connecting a stream to the device (or the default); false when
// there is no server to ask. The state is read at every tick.
bool openStream(Stream& s, std::chrono::milliseconds timeout, bool inAHurry)
{
    if (!s.link || !s.link->ready()) {
        s.link.reset();
        s.link = pulse::Link::shared(timeout, inAHurry);
        if (!s.link)
            return false;
    }
    pulse::Link::Lock lock(*s.link);
    const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(s.rate), static_cast<uint8_t>(s.channels)};
    if (!pa_sample_spec_valid(&spec))
        return false;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
    // Echo cancellation is the engine's and the user's choice: the server
    // adds no canceller of its own to a phone stream.
    pa_proplist_sets(props, PA_PROP_FILTER_SUPPRESS, "echo-cancel");
    s.stream = pa_stream_new_with_proplist(s.link->context(), s.playback ? "Call speaker" : "Call microphone", &spec,
                                           nullptr, props);
    pa_proplist_free(props);
    if (!s.stream)
        return false;
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.prebuf = s.playback ? 0 : static_cast<uint32_t>(-1); // see play()
    attr.tlength = static_cast<uint32_t>(bytesOf(s, kPlaybackTargetMs));
    attr.fragsize = static_cast<uint32_t>(bytesOf(s, kCaptureFragmentMs));
    const char* device = s.device.empty() || s.namedDeviceFailed ? nullptr : s.device.c_str();
    if (s.playback) {
        pa_stream_set_underflow_callback(
            s.stream, [](pa_stream*, void* user) { static_cast<Stream*>(user)->underflowed = true; }, &s);
        pa_stream_set_write_callback(
            s.stream, [](pa_stream*, size_t wanted, void* user) { play(*static_cast<Stream*>(user), wanted); }, &s);
    }
    const int err = s.playback
        ? pa_stream_connect_playback(s.stream, device, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr)
        : pa_stream_connect_record(s.stream, device, &attr,
                                   static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED));
    if (err < 0) {
        pa_stream_unref(s.stream);
        s.stream = nullptr;
        return false;
    }
    s.uncorked = false;
    s.aligned = false;
    s.inFlight = -1;
    return true;
}

// Lock held.
void closeStream(Stream& s)
{
    if (!s.stream)
        return;
    pa_stream_set_underflow_callback(s.stream, nullptr, nullptr);
    pa_stream_set_write_callback(s.stream, nullptr, nullptr);
    pa_stream_disconnect(s.stream);
    pa_stream_unref(s.stream);
    s.stream = nullptr;
}

void closeStreamLocked(Stream& s)
{
    if (s.stream && s.link) {
        pulse::Link::Lock lock(*s.link);
        closeStream(s);
    }
}

// The stream's state, with the lock held; a stream that failed is closed,
// and the next attempt is planned: at once on the default device when the
// server refused the named one (unplugged), else a second later.
enum class Health { Ready, Waiting, Gone };

Health check(Stream& s, uint64_t now)
{
    if (!s.stream)
        return Health::Gone;
    const pa_stream_state_t state = pa_stream_get_state(s.stream);
    if (state == PA_STREAM_READY)
        return Health::Ready;
    if (PA_STREAM_IS_GOOD(state))
        return Health::Waiting;
    const bool serverThere = pa_context_get_state(s.link->context()) == PA_CONTEXT_READY;
    closeStream(s);
    if (serverThere && !s.device.empty() && !s.namedDeviceFailed) {
        s.namedDeviceFailed = true;
        s.retryAt = now;
    } else {
        s.retryAt = now + kRetryMs;
    }
    return Health::Gone;
}

void retry(Stream& s, uint64_t now)
{
    if (s.stream || now < s.retryAt)
        return;
    if (!openStream(s, kRetryTimeout, true))
        s.retryAt = now + kRetryMs;
}

Stream* streamOf(MSFilter* f) { return static_cast<Stream*>(f->data); }

// ---- microphone -------------------------------------------------------------------

void readerInit(MSFilter* f)
{
    auto* s = new Stream(false);
    ms_bufferizer_init(&s->captured);
    f->data = s;
}

void readerPreprocess(MSFilter* f)
{
    Stream* s = streamOf(f);
    s->silent = false;
    if (!openStream(*s, kOpenTimeout, false))
        s->retryAt = f->ticker->time + kRetryMs;
    // The call's clock stays the system's. (Made to follow the device's, as
    // mediastreamer's synchronizer does, it moves in 10 ms steps, and each
    // step shifts the echo the canceller has learnt; a device's drift is
    // taken up by the sound in hand instead.)
}

// Silence at the ticker's pace while there is no stream, so the call goes on.
void fillSilence(MSFilter* f, Stream& s, uint64_t now)
{
    if (!s.silent) {
        s.silent = true;
        s.silentSince = now;
        s.silentFrames = 0;
        return;
    }
    const uint64_t due = (now - s.silentSince) * static_cast<uint64_t>(s.rate) / 1000;
    if (due <= s.silentFrames)
        return;
    const size_t bytes = static_cast<size_t>(due - s.silentFrames) * 2 * static_cast<size_t>(s.channels);
    mblk_t* m = allocb(bytes, 0);
    std::memset(m->b_wptr, 0, bytes);
    m->b_wptr += bytes;
    ms_queue_put(f->outputs[0], m);
    s.silentFrames = due;
}

// The server hands the microphone's sound over in fragments (20 ms, now and
// then more); the call's graph gets it evenly, as much as each tick's time.
// The echo canceller needs that: its reference (what the speaker is given)
// comes one tick's worth at a time, and a microphone that runs ahead of it
// makes the canceller pad the reference with silence (and the speaker too),
// which shifts the echo it is learning. One fragment is kept in hand.
void deliverEvenly(MSFilter* f, Stream& s, uint64_t now)
{
    const size_t frame = 2 * static_cast<size_t>(s.channels);
    const size_t avail = ms_bufferizer_get_avail(&s.captured);
    if (!s.flowing) {
        if (avail < bytesOf(s, kCaptureInHandMs))
            return;
        s.flowing = true;
        s.flowSince = now;
        s.flowFrames = 0;
    }
    const uint64_t due = (now - s.flowSince + 10) * static_cast<uint64_t>(s.rate) / 1000;
    size_t bytes = due > s.flowFrames ? static_cast<size_t>(due - s.flowFrames) * frame : 0;
    // More in hand than a fragment beyond this tick's share: the device
    // delivered a burst, or runs ahead of the call's clock; let it catch up.
    const size_t most = bytes + bytesOf(s, kCaptureInHandMs + 2 * kCaptureFragmentMs);
    if (avail > most) {
        ms_message("VelkorDesktopRead: %zu bytes more than in hand, dropped", avail - most);
        ms_bufferizer_skip_bytes(&s.captured, avail - most);
        s.flowFrames += (avail - most) / frame;
    }
    bytes = std::min(bytes, ms_bufferizer_get_avail(&s.captured) / frame * frame);
    if (bytes == 0)
        return;
    mblk_t* m = allocb(bytes, 0);
    ms_bufferizer_read(&s.captured, m->b_wptr, bytes);
    m->b_wptr += bytes;
    ms_queue_put(f->outputs[0], m);
    s.flowFrames += bytes / frame;
}

void readerProcess(MSFilter* f)
{
    Stream* s = streamOf(f);
    const uint64_t now = f->ticker->time;
    Health health = Health::Gone;
    if (s->stream) {
        pulse::Link::Lock lock(*s->link);
        health = check(*s, now);
        if (health == Health::Ready) {
            if (!s->uncorked) {
                // What the device gave before the call's graph ran is old: skip it.
                if (pa_operation* op = pa_stream_cork(s->stream, 0, nullptr, nullptr))
                    pa_operation_unref(op);
                s->uncorked = true;
            }
            while (pa_stream_readable_size(s->stream) > 0) {
                const void* data = nullptr;
                size_t bytes = 0;
                if (pa_stream_peek(s->stream, &data, &bytes) < 0 || bytes == 0)
                    break;
                mblk_t* m = allocb(bytes, 0);
                if (data)
                    std::memcpy(m->b_wptr, data, bytes);
                else
                    std::memset(m->b_wptr, 0, bytes); // a hole: as much silence
                m->b_wptr += bytes;
                ms_bufferizer_put(&s->captured, m);
                pa_stream_drop(s->stream);
            }
        }
    }
    if (health == Health::Ready) {
        s->silent = false;
        deliverEvenly(f, *s, now);
        return;
    }
    s->flowing = false;
    ms_bufferizer_flush(&s->captured);
    if (health == Health::Gone) {
        retry(*s, now);
        if (!s->stream)
            fillSilence(f, *s, now);
    }
}

void readerPostprocess(MSFilter* f)
{
    Stream* s = streamOf(f);
    closeStreamLocked(*s);
}

void readerUninit(MSFilter* f)
{
    Stream* s = streamOf(f);
    closeStreamLocked(*s);
    ms_bufferizer_uninit(&s->captured);
    delete s;
    f->data = nullptr;
}

// ---- speaker ----------------------------------------------------------------------

void writerInit(MSFilter* f)
{
    auto* s = new Stream(true);
    ms_flow_controlled_bufferizer_init(&s->backlog, f, s->rate, s->channels);
    ms_flow_controlled_bufferizer_set_max_size_ms(&s->backlog, kPlaybackBacklogMs);
    ms_flow_controlled_bufferizer_set_flow_control_interval_ms(&s->backlog, kFlowControlIntervalMs);
    ms_flow_controlled_bufferizer_set_drop_method(&s->backlog, MSFlowControlledBufferizerImmediateDrop);
    f->data = s;
}

void writerPreprocess(MSFilter* f)
{
    Stream* s = streamOf(f);
    if (!openStream(*s, kOpenTimeout, false))
        s->retryAt = f->ticker->time + kRetryMs;
}

void writerProcess(MSFilter* f)
{
    Stream* s = streamOf(f);
    const uint64_t now = f->ticker->time;
    Health health = Health::Gone;
    if (s->stream) {
        // The server's thread reads the backlog too (play() on its requests).
        pulse::Link::Lock lock(*s->link);
        health = check(*s, now);
        if (health == Health::Ready) {
            ms_flow_controlled_bufferizer_put_from_queue(&s->backlog, f->inputs[0]);
            const size_t avail = ms_flow_controlled_bufferizer_get_avail(&s->backlog);
            // The server ran dry and waits for a full buffer before it goes
            // on: what should have played meanwhile is dropped, so that the
            // speaker keeps its delay (the echo canceller learnt it).
            const size_t most = bytesOf(*s, kPlaybackBacklogCapMs);
            if (avail > most) {
                ms_message("VelkorDesktopWrite: the server lags, %zu bytes late dropped", avail - most);
                ms_flow_controlled_bufferizer_skip_bytes(&s->backlog, avail - most);
            }
            const size_t writable = pa_stream_writable_size(s->stream);
            if (writable != static_cast<size_t>(-1))
                play(*s, writable);
            // The delay the speaker keeps, over about a second.
            const double inFlight =
                static_cast<double>(serverFill(*s) + ms_flow_controlled_bufferizer_get_avail(&s->backlog));
            s->inFlight = s->inFlight < 0 ? inFlight : 0.98 * s->inFlight + 0.02 * inFlight;
            return;
        }
    }
    // Nowhere to play it (yet): what the far end says now is not kept for later.
    ms_queue_flush(f->inputs[0]);
    if (health == Health::Gone) {
        ms_flow_controlled_bufferizer_flush(&s->backlog);
        retry(*s, now);
    }
}

void writerPostprocess(MSFilter* f) { closeStreamLocked(*streamOf(f)); }

void writerUninit(MSFilter* f)
{
    Stream* s = streamOf(f);
    closeStreamLocked(*s);
    ms_flow_controlled_bufferizer_uninit(&s->backlog);
    delete s;
    f->data = nullptr;
}

// ---- both -------------------------------------------------------------------------

int setRate(MSFilter* f, void* arg)
{
    Stream* s = streamOf(f);
    s->rate = *static_cast<int*>(arg);
    if (s->playback)
        ms_flow_controlled_bufferizer_set_samplerate(&s->backlog, s->rate);
    return 0;
}

int getRate(MSFilter* f, void* arg)
{
    *static_cast<int*>(arg) = streamOf(f)->rate;
    return 0;
}

int setChannels(MSFilter* f, void* arg)
{
    Stream* s = streamOf(f);
    s->channels = std::clamp(*static_cast<int*>(arg), 1, 2);
    if (s->playback)
        ms_flow_controlled_bufferizer_set_nchannels(&s->backlog, s->channels);
    return 0;
}

int getChannels(MSFilter* f, void* arg)
{
    *static_cast<int*>(arg) = streamOf(f)->channels;
    return 0;
}

MSFilterMethod g_methods[] = {
    {MS_FILTER_SET_SAMPLE_RATE, setRate},
    {MS_FILTER_GET_SAMPLE_RATE, getRate},
    {MS_FILTER_SET_NCHANNELS, setChannels},
    {MS_FILTER_GET_NCHANNELS, getChannels},
    {0, nullptr},
};

MSFilterDesc g_readerDesc = {
    MS_FILTER_PLUGIN_ID,
    "VelkorDesktopRead",
    "Microphone of the desktop's sound server",
    MS_FILTER_OTHER,
    nullptr,
    0,
    1,
    readerInit,
    readerPreprocess,
    readerProcess,
    readerPostprocess,
    readerUninit,
    g_methods,
    0,
};

// Called at every tick, with or without new sound: the server's buffer is
// topped up from the backlog each time.
MSFilterDesc g_writerDesc = {
    MS_FILTER_PLUGIN_ID,
    "VelkorDesktopWrite",
    "Speaker of the desktop's sound server",
    MS_FILTER_OTHER,
    nullptr,
    1,
    0,
    writerInit,
    writerPreprocess,
    writerProcess,
    writerPostprocess,
    writerUninit,
    g_methods,
    MS_FILTER_IS_PUMP,
};

} // namespace

_MSFilter* newDesktopStream(_MSFactory* factory, bool speaker, const std::string& device)
{
    MSFilter* f = ms_factory_create_filter_from_desc(factory, speaker ? &g_writerDesc : &g_readerDesc);
    if (f)
        streamOf(f)->device = device;
    return f;
}

} // namespace velkor::tel
