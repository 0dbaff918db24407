// The SIP session and the event dispatch against the fake engine.
#include "telephony/session.h"
#include "tests/support/fake_sipx.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using velkor::tel::CallProgress;
using velkor::tel::FakeSipx;
using velkor::tel::LegHandlers;
using velkor::tel::ScopedSipxApi;
using velkor::tel::SessionHost;
using velkor::tel::SipSession;

namespace {

// The UI thread's queue: tasks wait until the test (the UI thread) runs them.
class UiQueue {
public:
    // Hands the session a callable that only queues each task, so nothing the engine thread posts
    // reaches the window until the test calls runAll. The callable captures this, so the queue
    // must outlive every session given it.
    velkor::tel::UiExecutor executor()
    {
        return [this](std::function<void()> task) {
            // The lock lets tasks be queued from a thread other than the one that drains them in
            // runAll.
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        };
    }
    size_t pending()
    {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }
    // Drains in FIFO order, which keeps reports in event order. It keeps looping until the queue
    // is empty, so tasks queued by a running task also run in the same call.
    void runAll()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty())
                    return;
                // The task is moved out and run after the lock is released, so a task that queues
                // another does not deadlock on the non-recursive mutex.
                task = std::move(tasks_.front());
                tasks_.erase(tasks_.begin());
            }
            task();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
};

// The main window's side, as a list of reports; every report must come on the UI thread.
class Window : public SessionHost, public LegHandlers {
public:
    std::vector<std::string> effects;
    // Taken when the Window is constructed, so the test's own thread counts as the UI thread.
    std::thread::id uiThread = std::this_thread::get_id();
    bool offThread = false;
    const SipSession* session = nullptr; // when set, a registration report tells what registered() reads

    void mainCallProgress(CallProgress p) override
    {
        // Any progress value other than Ringing or Connected is reported as "main disconnected".
        add(p == CallProgress::Ringing         ? "main ringing"
                : p == CallProgress::Connected ? "main connected"
                                               : "main disconnected");
    }
    void registrationChanged(int flag) override
    {
        // Reading registered() inside the report shows whether the session set its flag before
        // reporting. For example, "registered 1 reads 0" would mean the flag lagged behind the
        // report.
        add("registered " + std::to_string(flag) + (session ? " reads " + std::to_string(session->registered()) : ""));
    }
    void startFailed() override { add("start failed"); }
    void engineText(const std::string& t) override { add("box " + t); }
    void onLegRinging(int leg) override { add("leg " + std::to_string(leg) + " ringing"); }
    void onLegConnected(int leg) override { add("leg " + std::to_string(leg) + " connected"); }
    void onLegDisconnected(int leg) override { add("leg " + std::to_string(leg) + " disconnected"); }

private:
    void add(std::string e)
    {
        // Sticky: once a report arrives on any other thread, offThread stays true for the rest of
        // the test.
        offThread = offThread || std::this_thread::get_id() != uiThread;
        effects.push_back(std::move(e));
    }
};

class SessionTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so the fake is installed through use before
    // the session exists. The session is destroyed first, while the queue and the fake are still
    // alive.
    SessionTest() : use(fake), session(window, ui.executor())
    {
        window.session = &session;
        session.account = {"8001", "pw", "10.0.0.1:5060", "10.0.0.1", 5060};
        session.audio = {"mic 1", "speaker 1", 0, 0, 0};
    }

    // Starts and configures, then forgets the calls made so far.
    void startSession()
    {
        session.start();
        session.configure();
        // Only the calls made after start and configure remain, so later expectations see just
        // what events cause.
        fake.clearCalls();
    }

    // Fires from the engine's thread, then lets the UI thread run what was handed over.
    void call(SIPX_CALL h, int32_t code)
    {
        fake.fireCallEvent(h, code);
        // The fake's fire only queues work on ui. The runAll that follows is what lets the window
        // see it.
        ui.runAll();
    }
    void line(int32_t code)
    {
        fake.fireLineEvent(session.handles.line, code);
        ui.runAll();
    }

    FakeSipx fake;
    ScopedSipxApi use;
    UiQueue ui;
    Window window;
    SipSession session;
};

TEST_F(SessionTest, StartAndConfigureCallTheEngineInOrder)
{
    session.audio.echoCancellation = 1;
    session.audio.automaticGain = 1;
    session.start();
    ASSERT_NE(session.handles.instance, 0u);
    ASSERT_NE(session.handles.line, 0u);
    session.configure();
    const std::string inst = std::to_string(session.handles.instance);
    const std::string ln = std::to_string(session.handles.line);
    EXPECT_EQ(session.identity(), "sip:8001@10.0.0.1:5060");
    EXPECT_EQ(session.dialAddress("0123"), "sip:0123@10.0.0.1:5060");
    // With echoCancellation 1 the AEC mode passed is 2, and with automaticGain 1 the AGC mode is
    // 1. noiseReduction stays 0 and gives mode 0.
    EXPECT_EQ(fake.callTexts(),
              (std::vector<std::string>{
                  "sipxInitialize(out, 14500, -1, -1, 8000, 64, \"sipx\", \"0.0.0.0\", 0)",
                  "sipxConfigSetUserAgentName(" + inst + ", \"Simple Agent (sipXtapi)\", 0)",
                  "sipxEventListenerAdd(" + inst + ", ptr, ptr)",
                  "sipxConfigEnableRport(" + inst + ", 1)",
                  "sipxLineAdd(" + inst + ", \"sip:8001@10.0.0.1:5060\", out, 0)",
                  "sipxLineAddCredential(" + ln + ", \"8001\", \"pw\", \"\")",
                  "sipxLineRegister(" + ln + ", 1)",
                  "sipxConfigKeepAliveAdd(" + inst + ", 0, 3, \"10.0.0.1\", 5060, 30)",
                  "sipxAudioSetInputVolume(" + inst + ", 98)",
                  "sipxAudioSetAGCMode(" + inst + ", 1)",
                  "sipxAudioSetAECMode(" + inst + ", 2)",
                  "sipxConfigSetAudioCodecPreferences(" + inst + ", 1)",
                  "sipxAudioSetNoiseReductionMode(" + inst + ", 0)",
                  "sipxConfigSetOutboundDTMFMode(" + inst + ", 2)",
                  "sipxAudioSetInputDevice(" + inst + ", \"mic 1\", 0)",
                  "sipxAudioSetOutputDevice(" + inst + ", \"speaker 1\", 0)",
              }));
    // start and configure make engine calls only, so the window gets no report.
    EXPECT_TRUE(window.effects.empty());
}

TEST_F(SessionTest, ProcessingModesFollowTheFlags)
{
    struct Case {
        int ec, nr, agc;
        const char *aec, *nrMode, *agcMode;
    };
    // Any nonzero flag switches its mode on. In the third case echoCancellation 7 still gives AEC
    // mode 2 and automaticGain 3 gives AGC mode 1, while 0 always gives 0.
    for (const Case c : {Case{0, 0, 0, "0", "0", "0"}, Case{1, 1, 1, "2", "1", "1"}, Case{7, 0, 3, "2", "0", "1"}}) {
        fake.clearCalls();
        // A handle is set directly, without start, so configure runs against a known value and the
        // expected texts can name it.
        session.handles.instance = 5;
        session.audio.echoCancellation = c.ec;
        session.audio.noiseReduction = c.nr;
        session.audio.automaticGain = c.agc;
        session.configure();
        EXPECT_EQ(fake.callTexts("sipxAudioSetAECMode"),
                  std::vector<std::string>{std::string("sipxAudioSetAECMode(5, ") + c.aec + ")"});
        EXPECT_EQ(fake.callTexts("sipxAudioSetNoiseReductionMode"),
                  std::vector<std::string>{std::string("sipxAudioSetNoiseReductionMode(5, ") + c.nrMode + ")"});
        EXPECT_EQ(fake.callTexts("sipxAudioSetAGCMode"),
                  std::vector<std::string>{std::string("sipxAudioSetAGCMode(5, ") + c.agcMode + ")"});
    }
    // Put back to 0: as the next test shows, end with no instance makes no engine call, so
    // teardown does not touch the made-up handle 5.
    session.handles.instance = 0;
}

TEST_F(SessionTest, EachStartFailureIsReportedOnceAndStopsThere)
{
    struct Case {
        const char* failing;
        const char* lastCall;
        bool instance;
    };
    // The cases fail the first, a middle and the last call of start. Only a failure in
    // sipxInitialize leaves no instance.
    for (const Case c : {Case{"sipxInitialize", "sipxInitialize", false}, Case{"sipxLineAdd", "sipxLineAdd", true},
                         Case{"sipxLineRegister", "sipxLineRegister", true}}) {
        SCOPED_TRACE(c.failing);
        // Each case gets a fresh fake, window and queue, so the calls and reports of one case
        // cannot reach the next.
        FakeSipx f;
        ScopedSipxApi scoped(f);
        Window w;
        UiQueue q;
        SipSession s(w, q.executor());
        s.account = session.account;
        // A result of 1 from the named call counts as a failure; the call it names is the last one
        // start makes.
        f.setResult(c.failing, 1);
        s.start();
        EXPECT_EQ(w.effects, std::vector<std::string>{"start failed"});
        EXPECT_EQ(f.calls().back().name, c.lastCall);
        EXPECT_EQ(s.handles.instance != 0, c.instance);
        EXPECT_EQ(s.registered(), 0);
        f.clearCalls();
        s.configure(); // nothing without an instance
        s.end(false);
        // Without an instance, configure and end make no engine call at all. With one, end
        // uninitialises it exactly once.
        if (!c.instance) {
            EXPECT_TRUE(f.callTexts().empty());
        } else {
            EXPECT_EQ(f.callTexts("sipxUnInitialize").size(), 1u);
        }
        // The failed start's report is the only one; configure and end add none.
        EXPECT_EQ(w.effects.size(), 1u);
    }
}

TEST_F(SessionTest, EndHoldsACallInProgressThenTearsDown)
{
    for (bool inCall : {true, false}) {
        SCOPED_TRACE(inCall);
        FakeSipx f;
        ScopedSipxApi scoped(f);
        Window w;
        UiQueue q;
        SipSession s(w, q.executor());
        s.account = session.account;
        s.start();
        // Handle 42 stands in for a connected main call; 0 means no call.
        s.handles.mainCall = inCall ? 42 : 0;
        f.clearCalls();
        s.end(inCall);
        const std::string inst = std::to_string(s.handles.instance), ln = std::to_string(s.handles.line);
        std::vector<std::string> expected;
        if (inCall)
            expected.push_back("sipxCallHold(42, 1)");
        // Destroy is called even with handle 0, and it comes after the hold. The listener is
        // removed before unregistering and uninitialising.
        expected.push_back(inCall ? "sipxCallDestroy(&42)" : "sipxCallDestroy(&0)");
        expected.push_back("sipxEventListenerRemove(" + inst + ", ptr, null)");
        expected.push_back("sipxLineRegister(" + ln + ", 0)");
        expected.push_back("sipxUnInitialize(" + inst + ", 1)");
        EXPECT_EQ(f.callTexts(), expected);
        EXPECT_EQ(s.handles.mainCall, 0u);
        EXPECT_EQ(f.listenerCount(), 0);
        // A second end finds nothing left and adds no call.
        s.end(false); // once only
        EXPECT_EQ(f.callTexts().size(), expected.size());
    }
}

TEST_F(SessionTest, LineEventsSetTheFlagResetTheVolumeAndAreReported)
{
    startSession();
    const std::string inst = std::to_string(session.handles.instance);
    line(SIPX_LINESTATE_REGISTERED);
    EXPECT_EQ(session.registered(), 1);
    // A repeated registration is reported again and resets the input volume again.
    line(SIPX_LINESTATE_REGISTERED); // all of it again
    // A failure clears the flag and is reported, but it leaves the volume alone.
    line(SIPX_LINESTATE_REGISTER_FAILED);
    EXPECT_EQ(session.registered(), 0);
    line(SIPX_LINESTATE_REGISTERING); // others: nothing
    line(SIPX_LINESTATE_UNREGISTERED);
    // 22222 is no line state, so it is ignored like the other codes.
    line(22222);
    EXPECT_EQ(window.effects,
              (std::vector<std::string>{"registered 1 reads 1", "registered 1 reads 1", "registered 0 reads 0"}));
    EXPECT_EQ(fake.callTexts(),
              (std::vector<std::string>{"sipxAudioSetInputVolume(" + inst + ", 98)",
                                        "sipxAudioSetInputVolume(" + inst + ", 98)"}));
    EXPECT_FALSE(window.offThread);
}

TEST_F(SessionTest, CallEventsPostForTheMainCallAndCallLegHandlers)
{
    startSession();
    session.attachMultiParty(&window);
    session.handles.mainCall = 10;
    // Reports number the slots from 1: legs[0] holds 11 and gives "leg 1".
    session.handles.legs = {11, 12, 13};
    struct Case {
        SIPX_CALL call;
        int32_t code;
        std::vector<std::string> effects;
    };
    const Case cases[] = {
        {10, SIPX_CALLSTATE_ALERTING, {"main ringing"}},
        {10, SIPX_CALLSTATE_CONNECTED, {"main connected"}},
        {10, SIPX_CALLSTATE_DISCONNECTED, {"main disconnected"}},
        {11, SIPX_CALLSTATE_ALERTING, {"leg 1 ringing"}},
        {12, SIPX_CALLSTATE_CONNECTED, {"leg 2 connected"}},
        {13, SIPX_CALLSTATE_DISCONNECTED, {"leg 3 disconnected"}},
        {10, SIPX_CALLSTATE_INCOMING, {}}, // an incoming call changes nothing
        {10, 6000, {}},
        {99, SIPX_CALLSTATE_CONNECTED, {}}, // no such call
    };
    for (const auto& c : cases) {
        window.effects.clear();
        call(c.call, c.code);
        EXPECT_EQ(window.effects, c.effects) << c.call << " " << c.code;
    }
    // The comparisons are independent: a handle in two places reaches both.
    session.handles.legs = {10, 0, 10};
    window.effects.clear();
    // The main call is reported first, then each matching slot in index order; the 0 in slot 2
    // matches nothing.
    call(10, SIPX_CALLSTATE_CONNECTED);
    EXPECT_EQ(window.effects, (std::vector<std::string>{"main connected", "leg 1 connected", "leg 3 connected"}));
    EXPECT_FALSE(window.offThread);
}

TEST_F(SessionTest, NoLegHandlerWithoutAMultiPartyWindow)
{
    startSession();
    session.handles.mainCall = 10;
    // Never opened: the slots are 0 and nothing reaches a handler, not even for a handle 0.
    call(10, SIPX_CALLSTATE_CONNECTED);
    call(0, SIPX_CALLSTATE_CONNECTED);
    EXPECT_EQ(window.effects, std::vector<std::string>{"main connected"});
    // Opened, a leg dialled, then closed: the slot and the reference are cleared.
    session.attachMultiParty(&window);
    // Slot 1 is reported as "leg 2".
    session.handles.legs[1] = 21;
    call(21, SIPX_CALLSTATE_ALERTING);
    // Detaching zeroes every slot, so the later events for 21 and for 0 reach no handler.
    session.detachMultiParty();
    EXPECT_EQ(session.handles.legs, (std::array<SIPX_CALL, 3>{0, 0, 0}));
    call(21, SIPX_CALLSTATE_DISCONNECTED);
    call(0, SIPX_CALLSTATE_DISCONNECTED);
    EXPECT_EQ(window.effects, (std::vector<std::string>{"main connected", "leg 2 ringing"}));
}

TEST_F(SessionTest, EffectsWaitForTheUiThreadAndKeepTheEventOrder)
{
    startSession();
    session.handles.mainCall = 10;
    fake.fireCallEvent(10, SIPX_CALLSTATE_ALERTING);
    fake.fireLineEvent(session.handles.line, SIPX_LINESTATE_REGISTERED);
    fake.fireCallEvent(10, SIPX_CALLSTATE_CONNECTED);
    fake.fireLineEvent(session.handles.line, SIPX_LINESTATE_REGISTER_FAILED);
    // The listener returned on the engine thread without touching the window.
    EXPECT_TRUE(window.effects.empty());
    // Still 0 although a registration arrived: the flag changes only when the UI task runs, not in
    // the listener on the engine thread.
    EXPECT_EQ(session.registered(), 0);
    // One task for each of the four events; none was dropped or merged.
    EXPECT_EQ(ui.pending(), 4u);
    ui.runAll();
    EXPECT_EQ(
        window.effects,
        (std::vector<std::string>{"main ringing", "registered 1 reads 1", "main connected", "registered 0 reads 0"}));
    EXPECT_FALSE(window.offThread);
}

TEST_F(SessionTest, TextEventIsShownOnTheUiThreadWithoutHoldingTheEngine)
{
    startSession();
    const std::string text = "\xC4\xE3\xBA\xC3 hello"; // 你好 hello
    fake.fireText(text);                               // returns although no box has been shown, let alone closed
    EXPECT_TRUE(window.effects.empty());
    // The engine thread goes on delivering while the box waits for the UI thread.
    session.handles.mainCall = 10;
    fake.fireCallEvent(10, SIPX_CALLSTATE_CONNECTED);
    ui.runAll();
    // The text report came first because it was queued first; it did not block the call event
    // queued after it.
    EXPECT_EQ(window.effects, (std::vector<std::string>{"box " + text, "main connected"}));
    EXPECT_FALSE(window.offThread);
}

TEST_F(SessionTest, EffectsPendingAtTheEndAreDropped)
{
    startSession();
    session.handles.mainCall = 10;
    fake.fireCallEvent(10, SIPX_CALLSTATE_DISCONNECTED);
    fake.fireLineEvent(session.handles.line, SIPX_LINESTATE_REGISTERED);
    // end leaves the two tasks queued, but when runAll executes them afterwards they report
    // nothing.
    session.end(false);
    ui.runAll();
    EXPECT_TRUE(window.effects.empty());
    fake.fireCallEvent(10, SIPX_CALLSTATE_CONNECTED); // the listener is gone
    // Nothing is queued, because end removed the listener before this event fired.
    EXPECT_EQ(ui.pending(), 0u);
}

TEST_F(SessionTest, ListenerReturnsFalseAndIgnoresOtherCategories)
{
    startSession();
    session.handles.mainCall = 10;
    SIPX_CALLSTATE_INFO callInfo{sizeof(SIPX_CALLSTATE_INFO), 10, 0, SIPX_CALLSTATE_CONNECTED, 0};
    SIPX_LINESTATE_INFO lineInfo{sizeof(SIPX_LINESTATE_INFO), session.handles.line, 0, SIPX_LINESTATE_REGISTERED, 0};
    // There is one result for each registered listener. A matching record is queued for the UI but
    // still returns false.
    EXPECT_EQ(fake.fireEvent(SIPX_EVENT_CALLSTATE, &callInfo), std::vector<bool>{false});
    EXPECT_EQ(fake.fireEvent(SIPX_EVENT_LINESTATE, &lineInfo), std::vector<bool>{false});
    // The same records under other categories are nothing.
    for (SIPX_EVENT_CATEGORY other : {2, 3, 5, 8, 10}) {
        // These categories are not handled, so none of them adds a task even with valid records.
        EXPECT_EQ(fake.fireEvent(other, &callInfo), std::vector<bool>{false});
        EXPECT_EQ(fake.fireEvent(other, &lineInfo), std::vector<bool>{false});
    }
    // Only the two records sent under their own categories were queued.
    EXPECT_EQ(ui.pending(), 2u);
}

} // namespace
