// The cue player's output to the desktop's default device: the sound
// server's where there is one, else ALSA's "default"; chosen anew for every
// clip, so a server that starts or stops later is followed.
//
// The sound server's output is a module (velkor-pulse-output.so) loaded at
// the first cue, on the player's thread: the program's start-up does not wait
// for the sound server's client libraries.
#include "platform/module.h"
#include "platform/sound.h"

#include <cstdio>

namespace velkor::sound {

namespace {

// A new output to the sound server; nullptr without its module.
std::unique_ptr<PcmOutput> newPulseOutput()
{
    using NewFn = PcmOutput* (*)();
    static const NewFn make = [] {
        const modules::Module lib = modules::load("velkor-pulse-output.so", VELKOR_PULSE_OUTPUT_BUILD_PATH);
        const auto fn = modules::function<NewFn>(lib, "velkor_pulse_output_new");
        if (!fn)
            std::fprintf(stderr, "velkor: cues go to ALSA (%s)\n",
                         lib.handle ? "no velkor_pulse_output_new" : lib.error.c_str());
        return fn;
    }();
    return make ? std::unique_ptr<PcmOutput>(make()) : nullptr;
}

class DesktopOutput final : public PcmOutput {
public:
    bool open(const PcmFormat& f) override
    {
        close();
        if (!pulse_ && !triedPulse_) {
            triedPulse_ = true;
            pulse_ = newPulseOutput();
        }
        if (pulse_ && pulse_->open(f))
            current_ = pulse_.get();
        else if (alsa_->open(f))
            current_ = alsa_.get();
        return current_ != nullptr;
    }
    long write(const std::uint8_t* data, long frames, std::chrono::milliseconds wait) override
    {
        return current_ ? current_->write(data, frames, wait) : -1;
    }
    long queued() override { return current_ ? current_->queued() : 0; }
    void drop() override
    {
        if (current_)
            current_->drop();
    }
    void close() override
    {
        if (current_)
            current_->close();
        current_ = nullptr;
    }

private:
    std::unique_ptr<PcmOutput> pulse_;
    bool triedPulse_ = false;
    std::unique_ptr<PcmOutput> alsa_ = makeAlsaOutput("default");
    PcmOutput* current_ = nullptr;
};

} // namespace

std::unique_ptr<PcmOutput> makeDesktopOutput() { return std::make_unique<DesktopOutput>(); }

} // namespace velkor::sound
