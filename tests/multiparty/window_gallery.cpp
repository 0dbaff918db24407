// Shows one of the secondary windows, skinned and filled with sample content,
// for screenshots of the documentation (run under Xvfb):
//   velkor_window_gallery multiparty|audio|help
#include "audio/audio_window.h"
#include "audio/help_window.h"
#include "multiparty/multiparty_window.h"
#include "platform/gbk.h"
#include "resources/resources.h"
#include "skin/skin.h"
#include "tests/support/fake_sipx.h"

#include <QApplication>

#include <cstring>
#include <memory>

using namespace velkor;
using gbk::lit;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // With no argument the multiparty window is shown, and any argument other than "audio" or
    // "help" also falls to the multiparty branch below.
    const char* which = argc > 1 ? argv[1] : "multiparty";
    initResources();
    // The hook is installed before any dialog below is constructed, so it is already in place for
    // whichever window is built.
    ui::Dialog::setCreationHook(skin::skinWindow);
    skin::start();
    skin::load("superxp.rss", 0);

    tel::FakeSipx fake;
    // For the rest of main the session's engine calls go to the fake, which also supplies the
    // device names set just below.
    tel::ScopedSipxApi use(fake);
    fake.setDevices({lit("麦克风 (Realtek High Definition Audio)"), lit("麦克风 (USB Audio Device)")},
                    {lit("扬声器 (Realtek High Definition Audio)"), lit("耳机 (USB Audio Device)")});
    tel::SessionHost host; // ignores what the session reports
    // The runner passed here drops every function posted to it without calling it, and the host
    // ignores the session's reports, so nothing the session queues ever runs.
    tel::SipSession session(host, [](std::function<void()>) {});
    session.account.sipServer = "127.0.0.1:5060";
    session.start();
    session.audio = {lit("麦克风 (USB Audio Device)"), lit("耳机 (USB Audio Device)"), 1, 0, 1};

    std::unique_ptr<ui::Dialog> w;
    if (std::strcmp(which, "audio") == 0) {
        w = std::make_unique<audio::Caudio>(session);
    } else if (std::strcmp(which, "help") == 0) {
        w = std::make_unique<audio::yuyin>();
    } else {
        // The second argument always returns the same string, so the window shows fixed sample
        // content rather than a live value.
        auto m = std::make_unique<multiparty::cduoren1>(session, [] { return std::string("25.60"); });
        m->setItemText(multiparty::kNumber1, "02187654321");
        m->setItemText(multiparty::kNumber2, "013912345678");
        m->setItemText(multiparty::kNumber3, "0755123");
        // All three legs are dialled, then leg 1 is marked connected with a talk time and leg 2
        // ringing, so one window shows several leg states at once.
        m->dial(1);
        m->dial(2);
        m->dial(3);
        m->onLegConnected(1);
        m->setItemText(multiparty::kStatus1, "00:03:27");
        m->onLegRinging(2);
        w = std::move(m);
    }
    w->move(20, 20);
    w->show();
    return app.exec();
}
