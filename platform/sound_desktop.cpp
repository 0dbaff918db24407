// The cue player's output to the desktop's default device: the sound
// server's where there is one, else ALSA's "default"; chosen anew for every
// clip, so a server that starts or stops later is followed.
//
// Both outputs are modules (velkor-pulse-output.so, velkor-alsa-output.so)
// loaded at the first cue, on the player's thread: the program's start-up does
// not wait for the sound server's client libraries or for ALSA's.
#include "platform/module.h"
#include "platform/sound.h"

namespace velkor::sound {

namespace {

// A new output to the sound server; nullptr without its module.
std::unique_ptr<PcmOutput> newPulseOutput()
{
    using NewFn = PcmOutput* (*)();
    static const NewFn make = modules::loadFunction<NewFn>("velkor-pulse-output.so", VELKOR_PULSE_OUTPUT_BUILD_PATH,
                                                           "velkor_pulse_output_new", "cues go to ALSA");
    return make ? std::unique_ptr<PcmOutput>(make()) : nullptr;
}

// A new output to an ALSA device; nullptr without its module.
std::unique_ptr<PcmOutput> newAlsaOutput(const std::string& device)
{
    using NewFn = PcmOutput* (*)(const char*);
    static const NewFn make = modules::loadFunction<NewFn>("velkor-alsa-output.so", VELKOR_ALSA_OUTPUT_BUILD_PATH,
                                                           "velkor_alsa_output_new", "no ALSA output for cues");
    return make ? std::unique_ptr<PcmOutput>(make(device.c_str())) : nullptr;
}

// Hands the player's calls on to the output in use (`current_`); with none in
// use there is no device.
class RelayOutput : public PcmOutput {
public:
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
    }

protected:
    PcmOutput* current_ = nullptr;
};

// An ALSA device's output, made (and its module loaded) when it is first
// opened; without the module it has no device, as if the device were missing.
class AlsaOutputWhenOpened final : public RelayOutput {
public:
    explicit AlsaOutputWhenOpened(std::string device) : device_(std::move(device)) {}

    bool open(const PcmFormat& f) override
    {
        if (!output_ && !tried_) {
            tried_ = true;
            output_ = newAlsaOutput(device_);
            current_ = output_.get();
        }
        return current_ && current_->open(f);
    }

private:
    std::string device_;
    std::unique_ptr<PcmOutput> output_;
    bool tried_ = false;
};

class DesktopOutput final : public RelayOutput {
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
    void close() override
    {
        RelayOutput::close();
        current_ = nullptr;
    }

private:
    std::unique_ptr<PcmOutput> pulse_;
    bool triedPulse_ = false;
    std::unique_ptr<PcmOutput> alsa_ = makeAlsaOutput("default");
};

} // namespace

std::unique_ptr<PcmOutput> makeAlsaOutput(std::string device)
{
    return std::make_unique<AlsaOutputWhenOpened>(std::move(device));
}

std::unique_ptr<PcmOutput> makeDesktopOutput() { return std::make_unique<DesktopOutput>(); }

} // namespace velkor::sound
