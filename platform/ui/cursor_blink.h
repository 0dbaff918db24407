// Text cursors stop blinking after a spell without input, as desktops do
// (GTK's cursor-blink-timeout is 10 s): a blinking cursor redraws its field
// twice a second for as long as the window stays open, which keeps an idle
// program busy. A key, a click or a focus change starts the blinking again.
#pragma once

#include <chrono>

namespace velkor::ui {

// Installs the watch on the application (once; the QApplication must exist).
void stopCursorBlinkWhenIdle(std::chrono::milliseconds after = std::chrono::seconds(10));

} // namespace velkor::ui
