#include "telephony/engine/echo_canceller.h"

#include <mediastreamer2/msfactory.h>
#include <mediastreamer2/msfilter.h>
// (after msfilter.h, which it needs)
#include <mediastreamer2/flowcontrol.h>
#include <mediastreamer2/msqueue.h>
#include <mediastreamer2/msticker.h>

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

namespace velkor::tel {
namespace {

// The library takes 10 ms at a time.
constexpr int kFrameMs = 10;
// What the speaker's sound may wait for the microphone's pace (all along
// the last 5 s) before the call's audio ahead of the canceller is asked to
// drop the surplus: the call's clock and the microphone's drift apart.
constexpr uint32_t kBacklogMs = 40;

bool supportedRate(int rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }

struct EchoCanceller {
    explicit EchoCanceller(MSFilter* f)
    {
        ms_bufferizer_init(&mic);
        ms_flow_controlled_bufferizer_init(&ref, f, rate, 1);
    }
    ~EchoCanceller()
    {
        ms_bufferizer_uninit(&mic);
        ms_bufferizer_uninit(&ref.base);
    }
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    int rate = 8000;
    // The delay from the speaker's stream to the microphone's that the sound
    // card names. The library starts with its filter at about half of it
    // (at least 25 ms), reaching ~170 ms beyond at 8 kHz (~100 ms at higher
    // rates); after ~15 s of a call it follows the echo it measures.
    int delayMs = 0;
    std::atomic<bool> bypass{false};

    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::AudioFrame farFrame, nearFrame;
    MSFlowControlledBufferizer ref{}; // for the speaker, handed on at the microphone's pace
    MSBufferizer mic{};
    bool micStarted = false; // the microphone has delivered: the echo has a clock to follow
    bool wasBypassed = false;
    bool usingSilence = false;

    size_t frameSamples() const { return static_cast<size_t>(rate * kFrameMs / 1000); }
    size_t frameBytes() const { return frameSamples() * 2; }
};

EchoCanceller* stateOf(MSFilter* f) { return static_cast<EchoCanceller*>(f->data); }

void init(MSFilter* f) { f->data = new EchoCanceller(f); }

void uninit(MSFilter* f)
{
    delete stateOf(f);
    f->data = nullptr;
}

// The canceller: its extended filter (a longer echo path) with its own delay
// estimate (delay-agnostic mode: the delay the streams report is only where
// it starts looking, and a delay that moves during a call, as a desktop sound
// server's does, is found again).
std::unique_ptr<webrtc::AudioProcessing> makeProcessing(int rate)
{
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm)
        return nullptr;
    using Layout = webrtc::AudioProcessing::ChannelLayout;
    if (apm->Initialize(rate, rate, rate, Layout::kMono, Layout::kMono, Layout::kMono) !=
        webrtc::AudioProcessing::kNoError)
        return nullptr;
    webrtc::EchoCancellation* ec = apm->echo_cancellation();
    if (apm->high_pass_filter()->Enable(true) != 0 || ec->enable_drift_compensation(false) != 0 ||
        ec->set_suppression_level(webrtc::EchoCancellation::kHighSuppression) != 0 || ec->Enable(true) != 0)
        return nullptr;
    ec->enable_delay_logging(true);
    return apm;
}

void preprocess(MSFilter* f)
{
    EchoCanceller* s = stateOf(f);
    s->micStarted = false;
    s->usingSilence = false;
    s->wasBypassed = s->bypass;
    ms_flow_controlled_bufferizer_set_samplerate(&s->ref, s->rate);
    ms_flow_controlled_bufferizer_set_max_size_ms(&s->ref, kBacklogMs);
    ms_flow_controlled_bufferizer_set_granularity_ms(&s->ref, kFrameMs);
    s->apm = makeProcessing(s->rate);
    if (!s->apm)
        ms_error("%s: the echo canceller could not start at %d Hz; the microphone goes on as it is", f->desc->name,
                 s->rate);
    else
        ms_message("%s: echo canceller at %d Hz, delay from %d ms", f->desc->name, s->rate, s->delayMs);
    for (webrtc::AudioFrame* frame : {&s->farFrame, &s->nearFrame}) {
        frame->sample_rate_hz_ = s->rate;
        frame->num_channels_ = 1;
        frame->samples_per_channel_ = s->frameSamples();
    }
}

void put(MSFilter* f, int pin, mblk_t* m)
{
    if (f->outputs[pin])
        ms_queue_put(f->outputs[pin], m);
    else
        freemsg(m);
}

void passThrough(MSFilter* f)
{
    for (int pin = 0; pin < 2; ++pin)
        if (f->inputs[pin])
            while (mblk_t* m = ms_queue_get(f->inputs[pin]))
                put(f, pin, m);
}

//  inputs[0]: what goes to the speaker (the far end), the reference
//  inputs[1]: the microphone (the near end and the echo)
// outputs[0]: the speaker's sound, at the microphone's pace
// outputs[1]: the microphone without the echo, towards the far end
//
// The speaker is given one frame for each frame the microphone delivers, so
// the two run on one clock: what the canceller is told went to the speaker
// is exactly what did, and its echo stays where it was learnt. Where the
// far end's sound is late, the speaker (and the reference) get silence.
void process(MSFilter* f)
{
    EchoCanceller* s = stateOf(f);
    const bool bypass = s->bypass;
    if (bypass || !s->apm) {
        s->wasBypassed = bypass;
        passThrough(f);
        return;
    }
    if (s->wasBypassed) {
        // Back from a bypass: what is in hand has no place on the clock.
        ms_bufferizer_flush(&s->ref.base);
        ms_bufferizer_flush(&s->mic);
        s->micStarted = false;
        s->wasBypassed = false;
    }
    if (f->inputs[0]) {
        if (s->micStarted)
            ms_flow_controlled_bufferizer_put_from_queue(&s->ref, f->inputs[0]);
        else
            ms_queue_flush(f->inputs[0]); // no microphone yet: nothing to keep pace with
    }
    if (f->inputs[1])
        ms_bufferizer_put_from_queue(&s->mic, f->inputs[1]);

    const size_t bytes = s->frameBytes();
    const size_t samples = s->frameSamples();
    while (ms_bufferizer_get_avail(&s->mic) >= bytes) {
        s->micStarted = true;
        mblk_t* speaker = allocb(bytes, 0);
        if (ms_bufferizer_get_avail(&s->ref.base) >= bytes) {
            ms_flow_controlled_bufferizer_read(&s->ref, speaker->b_wptr, bytes);
            if (s->usingSilence)
                ms_message("%s: the speaker's sound is back", f->desc->name);
            s->usingSilence = false;
        } else {
            std::memset(speaker->b_wptr, 0, bytes);
            if (!s->usingSilence)
                ms_message("%s: the speaker's sound is late: silence", f->desc->name);
            s->usingSilence = true;
        }
        std::memcpy(s->farFrame.data_, speaker->b_wptr, bytes);
        speaker->b_wptr += bytes;
        put(f, 0, speaker);

        ms_bufferizer_read(&s->mic, reinterpret_cast<uint8_t*>(s->nearFrame.data_), bytes);
        s->farFrame.samples_per_channel_ = s->nearFrame.samples_per_channel_ = samples;
        s->apm->ProcessReverseStream(&s->farFrame);
        s->apm->set_stream_delay_ms(s->delayMs);
        s->apm->ProcessStream(&s->nearFrame);
        mblk_t* out = allocb(bytes, 0);
        std::memcpy(out->b_wptr, s->nearFrame.data_, bytes);
        out->b_wptr += bytes;
        put(f, 1, out);
    }
}

void postprocess(MSFilter* f)
{
    EchoCanceller* s = stateOf(f);
    int median = 0, deviation = 0;
    float poor = 0;
    if (s->apm && s->apm->echo_cancellation()->GetDelayMetrics(&median, &deviation, &poor) == 0)
        ms_message("%s: echo delay estimate %d ms (deviation %d ms)", f->desc->name, median, deviation);
    s->apm.reset();
    ms_bufferizer_flush(&s->mic);
    ms_bufferizer_flush(&s->ref.base);
}

int setRate(MSFilter* f, void* arg)
{
    const int rate = *static_cast<int*>(arg);
    if (!supportedRate(rate))
        return -1; // the stream reads the rate back and does without the canceller
    stateOf(f)->rate = rate;
    return 0;
}

int getRate(MSFilter* f, void* arg)
{
    *static_cast<int*>(arg) = stateOf(f)->rate;
    return 0;
}

int setDelay(MSFilter* f, void* arg)
{
    stateOf(f)->delayMs = std::clamp(*static_cast<int*>(arg), 0, 500);
    return 0;
}

// The canceller finds the length of the echo itself.
int setTailLength(MSFilter*, void*) { return 0; }

int setFrameSize(MSFilter*, void*) { return 0; }

int setBypass(MSFilter* f, void* arg)
{
    stateOf(f)->bypass = *static_cast<bool_t*>(arg) != 0;
    return 0;
}

int getBypass(MSFilter* f, void* arg)
{
    *static_cast<bool_t*>(arg) = stateOf(f)->bypass ? TRUE : FALSE;
    return 0;
}

// Nothing is kept from one call to the next.
int getState(MSFilter*, void* arg)
{
    *static_cast<char**>(arg) = nullptr;
    return 0;
}

int setState(MSFilter*, void*) { return 0; }

MSFilterMethod g_methods[] = {
    {MS_FILTER_SET_SAMPLE_RATE, setRate},
    {MS_FILTER_GET_SAMPLE_RATE, getRate},
    {MS_ECHO_CANCELLER_SET_DELAY, setDelay},
    {MS_ECHO_CANCELLER_SET_TAIL_LENGTH, setTailLength},
    {MS_ECHO_CANCELLER_SET_FRAMESIZE, setFrameSize},
    {MS_ECHO_CANCELLER_SET_BYPASS_MODE, setBypass},
    {MS_ECHO_CANCELLER_GET_BYPASS_MODE, getBypass},
    {MS_ECHO_CANCELLER_GET_STATE_STRING, getState},
    {MS_ECHO_CANCELLER_SET_STATE_STRING, setState},
    {0, nullptr},
};

MSFilterDesc g_desc = {
    MS_FILTER_PLUGIN_ID,
    kEchoCancellerFilter,
    "Echo canceller (WebRTC audio processing)",
    MS_FILTER_OTHER,
    nullptr,
    2,
    2,
    init,
    preprocess,
    process,
    postprocess,
    uninit,
    g_methods,
    0,
};

} // namespace

void registerEchoCanceller(MSFactory* factory)
{
    if (!ms_factory_lookup_filter_by_name(factory, kEchoCancellerFilter))
        ms_factory_register_filter(factory, &g_desc);
}

} // namespace velkor::tel
