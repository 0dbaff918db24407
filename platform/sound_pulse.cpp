// The cue player's output to the desktop's sound server's default device
// (PulseAudio, or PipeWire's pulse server). Every wait is bounded: a server
// that is gone, or hangs, costs a cue at most half a second and never holds
// the player thread.
#include "platform/pulse.h"
#include "platform/sound.h"

#include <algorithm>
#include <thread>

namespace velkor::sound {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = 500ms;
// The server's buffer: short enough that a new cue cuts the old one at once.
constexpr int kBufferMs = 100;

} // namespace

class PulseOutput final : public PcmOutput {
public:
    ~PulseOutput() override { close(); }

    bool open(const PcmFormat& f) override
    {
        close();
        link_ = pulse::Link::shared(kConnectTimeout);
        if (!link_)
            return false;
        bytesPerFrame_ = f.bytesPerFrame();
        const pa_sample_spec spec{f.bits == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE, f.rate,
                                  static_cast<uint8_t>(f.channels)};
        {
            pulse::Link::Lock lock(*link_);
            if (!pa_sample_spec_valid(&spec))
                return false;
            pa_proplist* props = pa_proplist_new();
            pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
            stream_ = pa_stream_new_with_proplist(link_->context(), "Sound cue", &spec, nullptr, props);
            pa_proplist_free(props);
            if (!stream_)
                return false;
            pa_buffer_attr attr;
            attr.maxlength = attr.minreq = attr.prebuf = attr.fragsize = static_cast<uint32_t>(-1);
            attr.tlength = static_cast<uint32_t>(f.rate * kBufferMs / 1000 * bytesPerFrame_);
            const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                              PA_STREAM_INTERPOLATE_TIMING);
            if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
                pa_stream_unref(stream_);
                stream_ = nullptr;
                return false;
            }
        }
        const auto deadline = Clock::now() + kConnectTimeout;
        for (;;) {
            pa_stream_state_t state;
            {
                pulse::Link::Lock lock(*link_);
                state = pa_stream_get_state(stream_);
            }
            if (state == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(state) || Clock::now() >= deadline) {
                close();
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        triggered_ = false;
        return true;
    }

    long write(const std::uint8_t* data, long frames, std::chrono::milliseconds wait) override
    {
        if (!stream_)
            return -1;
        const auto deadline = Clock::now() + wait;
        for (;;) {
            {
                pulse::Link::Lock lock(*link_);
                if (pa_stream_get_state(stream_) != PA_STREAM_READY)
                    return -1; // the server has gone
                const size_t writable = pa_stream_writable_size(stream_);
                if (writable == static_cast<size_t>(-1))
                    return -1;
                const long n = std::min(frames, static_cast<long>(writable / bytesPerFrame_));
                if (n > 0) {
                    if (pa_stream_write(stream_, data, static_cast<size_t>(n) * bytesPerFrame_, nullptr, 0,
                                        PA_SEEK_RELATIVE) < 0)
                        return -1;
                    return n;
                }
            }
            if (Clock::now() >= deadline)
                return 0;
            std::this_thread::sleep_for(2ms);
        }
    }

    long queued() override
    {
        if (!stream_)
            return 0;
        pulse::Link::Lock lock(*link_);
        if (pa_stream_get_state(stream_) != PA_STREAM_READY)
            return 0;
        if (!triggered_) {
            // A clip shorter than the server's start threshold starts now.
            if (pa_operation* op = pa_stream_trigger(stream_, nullptr, nullptr))
                pa_operation_unref(op);
            triggered_ = true;
        }
        // What the server holds that it has not played yet (its timing is
        // brought up to date every 100 ms).
        const pa_timing_info* t = pa_stream_get_timing_info(stream_);
        if (!t || t->write_index_corrupt || t->read_index_corrupt)
            return 1; // no timing yet: still to be heard
        const int64_t ahead = t->write_index - t->read_index;
        return ahead > 0 ? static_cast<long>(static_cast<size_t>(ahead) / bytesPerFrame_) : 0;
    }

    void drop() override
    {
        if (!stream_)
            return;
        pulse::Link::Lock lock(*link_);
        if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr))
            pa_operation_unref(op);
    }

    void close() override
    {
        if (stream_) {
            pulse::Link::Lock lock(*link_);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        link_.reset();
    }

private:
    std::shared_ptr<pulse::Link> link_;
    pa_stream* stream_ = nullptr;
    size_t bytesPerFrame_ = 2;
    bool triggered_ = false;
};

} // namespace velkor::sound

// The module's one entry (sound_desktop.cpp loads it).
extern "C" __attribute__((visibility("default"))) velkor::sound::PcmOutput* velkor_pulse_output_new()
{
    return new velkor::sound::PulseOutput;
}
