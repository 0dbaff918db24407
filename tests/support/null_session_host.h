// The main window's side of a SIP session, for a window made without a main
// window (tests, the window gallery): it takes every report and does nothing.
#pragma once

#include "telephony/session.h"

#include <string>

namespace velkor::test {

class NullSessionHost : public tel::SessionHost {
public:
    void postMessage(int) override {}
    void setStatusText(const std::string&) override {}
    void startTimer(int, int) override {}
    void showMessage(const std::string&) override {}
    void playSound(int) override {}
};

} // namespace velkor::test
