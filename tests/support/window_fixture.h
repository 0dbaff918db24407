// Fixtures of the window tests on the fake engine: a temporary working folder,
// the seams recorded, the fake engine installed and window timers on the
// virtual clock; a session of its own for a window made without a main window;
// and a shown main window for tests of the windows its buttons open.
#pragma once

#include "phone/main_window.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/virtual_clock.h"
#include "telephony/session.h"
#include "tests/support/fake_sipx.h"
#include "tests/support/seam_recorder.h"

#include <QApplication>
#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace velkor::test {

// Delivers what the windows posted to the UI thread; what that runs may post
// again, so a few rounds.
inline void drain()
{
    for (int i = 0; i < 4; ++i)
        ui::VirtualClock::deliverPending();
}

struct WindowTest : ::testing::Test {
    QTemporaryDir dir;
    QString savedDir = QDir::currentPath();
    SeamRecorder seams;
    tel::FakeSipx fake;
    tel::ScopedSipxApi use{fake};
    ui::VirtualClock clock;

    void SetUp() override { QDir::setCurrent(dir.path()); }
    void TearDown() override { QDir::setCurrent(savedDir); }

    // A file of the working folder, as bytes.
    static void write(const char* name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }
    static std::string read(const char* name)
    {
        std::stringstream ss;
        ss << std::ifstream(name, std::ios::binary).rdbuf();
        return ss.str();
    }

    // The engine reports the line added last registered; the seams forget what
    // that brought (sounds, boxes).
    void registerLine()
    {
        fake.fireLineEvent(fake.lastLine(), SIPX_LINESTATE_REGISTERED);
        drain();
        seams.clear();
    }
};

// A window made without a main window: a session of its own whose engine
// effects reach the UI thread the way the main window hands them over.
struct SessionWindowTest : WindowTest {
    tel::SessionHost host; // ignores what the session reports
    tel::SipSession session{host, [](std::function<void()> task) { ui::postToUi(std::move(task)); }};
};

// The main window, shown, for tests of the windows its buttons open.
struct MainWindowButtonsTest : WindowTest {
    std::unique_ptr<phone::CDial> main;

    void TearDown() override
    {
        main.reset();
        WindowTest::TearDown();
    }
    void openMain(const login::HandOver& handOver)
    {
        main = std::make_unique<phone::CDial>(handOver, nullptr);
        main->show();
        drain();
        seams.clear();
    }
    // Registered, with the level meters stopped and the engine calls so far
    // forgotten: a test then sees only what the opened window does.
    void registerLine()
    {
        WindowTest::registerLine();
        main->killTimer(phone::kMeterTimer);
        fake.clearCalls();
    }
    // The visible top-level window of type T (one that runs modally), or null.
    template <class T> static T* openWindow()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<T*>(w); d && d->isVisible())
                return d;
        return nullptr;
    }
};

} // namespace velkor::test
