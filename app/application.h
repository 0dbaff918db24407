// The application object: one copy per user, the skin, and the whole session
// inside the login window's modal run.
#pragma once

#include "login/login_window.h"

#include <QString>

#include <memory>
#include <mutex>
#include <string>

namespace velkor::app {

inline constexpr const char* kMainCaption = "Velkor1.10";
inline constexpr const char* kLockName = "onlyonehwnd";

class CTellanApp {
public:
    explicit CTellanApp(QString lockName = QString::fromLatin1(kLockName)) : lockName_(std::move(lockName)) {}

    // Runs the program; always false (no message loop of the framework's own follows).
    bool InitInstance();
    // Stops the skin on every way out and returns the exit code.
    int ExitInstance();

private:
    QString lockName_;
};

// Brings the window captioned "Velkor1.10" to the front: restores it when minimised,
// then raises its last active pop-up (the main window above a hidden login window).
void bringToFront();

// The names of the system's device 0 for playback and for recording, as the
// engine lists them (the names its device list shows and accepts), which
// stand for "*" in Audio.xml. Asking the engine loads it, so they are read
// once, by whoever asks first: the thread that preloads the engine while the
// login window waits, or the login window's hand-over (which then waits for
// that thread, or reads them itself). Empty when the engine names none.
class FirstDevices {
public:
    // Any thread.
    void read();
    std::string name(bool output);

private:
    std::once_flag once_;
    std::string output_;
    std::string input_;
};

// The login window as the program makes it: `verify` checks the account,
// `runMain` runs the main window, the about box from its menu, and "*" device
// names from `devices`.
std::unique_ptr<login::CTellanDlg> makeLoginWindow(FirstDevices& devices, login::CTellanDlg::Verifier verify,
                                                   login::CTellanDlg::MainWindowRunner runMain);

// Qt's own texts (standard buttons of message boxes, edit menus) in Chinese,
// from the translations built into the program. False if they could not be loaded.
bool installQtTranslations();

// The program's default font becomes its windows' font, so that Qt's own
// boxes and menus read as its windows do. Call before the first window.
void useDialogFontByDefault();

// A normal run prints only real problems: the web engine's start-up report, its
// Chromium log and the warnings of its late GL set-up stay quiet unless the
// environment variable VELKOR_ENGINE_LOG is set (to anything but empty or 0).
// Call before QApplication is made.
void quietEngineLogs();

} // namespace velkor::app
