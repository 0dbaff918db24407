// The streams of the desktop's sound cards (desktop_sound_card.cpp), for the
// cards themselves (desktop_sound_devices.cpp).
#pragma once

#include <string>

struct _MSFactory;
struct _MSFilter;

namespace velkor::tel {

// The delay from the speaker's stream to the microphone's that a desktop card
// names (its latency) for the echo canceller to expect: what the server holds
// for the speaker and the microphone's sound in hand. The room's own delay
// comes on top.
inline constexpr int kDesktopCardLatencyMs = 160;

// A microphone (speaker false) or speaker stream of the server's device
// `device` (its name at the server); the default device when it is gone.
_MSFilter* newDesktopStream(_MSFactory* factory, bool speaker, const std::string& device);

} // namespace velkor::tel
