// The desktop's sound devices (PulseAudio, or PipeWire's pulse server) as
// sound cards of the media engine, in place of mediastreamer's own PulseAudio
// driver: that one waits without a time limit on a server that hangs, crashes
// a call started after the server has gone, never connects again once it
// went, and does not know the desktop's default devices.
//
// One card per playback device (sink) and per capture device (source, not the
// monitors), named by the description the desktop shows ("Built-in Audio
// Analog Stereo"), the server's default devices first and ahead of every
// other driver's cards. A call's stream goes to its card's device, to the
// server's default device when that one is gone (at the start, or when the
// server drops the stream), and keeps the call going with silence while
// there is no server, trying again every second.
#pragma once

struct _MSFactory;

namespace velkor::tel {

// Driver name of the cards in the engine's device list.
inline constexpr const char* kDesktopSoundCardDriver = "Desktop";

// Takes mediastreamer's PulseAudio driver out of the factory's card manager
// and, when `desktop` is true, adds ours; then detects the cards afresh.
void useDesktopSoundCards(_MSFactory* factory, bool desktop);

// While one lives, card managers detect no cards when they are made (the
// drivers are registered, the detection comes with the first reload): made
// around the creation of a media factory, so that mediastreamer's PulseAudio
// driver never connects. Process-wide: one at a time; a second one waits.
class SoundCardDetectionPause {
public:
    SoundCardDetectionPause();
    ~SoundCardDetectionPause();
    SoundCardDetectionPause(const SoundCardDetectionPause&) = delete;
    SoundCardDetectionPause& operator=(const SoundCardDetectionPause&) = delete;
};

// Held around a reload of a card manager: no pause can start meanwhile (a
// reload during one would find no cards).
class SoundCardReload {
public:
    SoundCardReload();
    ~SoundCardReload();
    SoundCardReload(const SoundCardReload&) = delete;
    SoundCardReload& operator=(const SoundCardReload&) = delete;
};

} // namespace velkor::tel
