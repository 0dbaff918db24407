// The dial pad of the main window: its twelve keys, and the digit a key of the
// keyboard stands for.
#pragma once

class QKeyEvent;

namespace velkor::phone {

// A dial-pad key: control, character, DTMF tone, key sound.
struct DialKey {
    int control;
    char character;
    int tone;
    int sound;
};
extern const DialKey kDialKeys[12];

// The digit (0-9) of a key-down, or -1. The physical key counts: Shift with a
// digit of the main row is still that digit's key.
int digitOf(const QKeyEvent* e);

} // namespace velkor::phone
