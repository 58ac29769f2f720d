/*
 * Runs QtApplication on the test program's own QApplication and follows quit requests from their
 * source to the end of the loop. A request made by terminate or by a signal reaches the delegate,
 * which may answer at once or say "later"; in that case replyToApplicationShouldTerminate decides.
 * RecordingDelegate notes the reason seen during each request, and its hooks let a test act at
 * that moment. The remaining tests cover the single-instance rule, window closing and activation.
 */
#include "platform/qt/QtApplication.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <csignal>
#include <functional>

#include "platform/FourCharCode.hpp"

namespace zavrino::platform {
namespace {

class RecordingDelegate final : public ApplicationDelegate {
  public:
    explicit RecordingDelegate(Application& application) : application_(application) {}

    void applicationDidFinishLaunching() override {
        ++launches;
        if (onLaunch) {
            onLaunch();
        }
    }
    TerminateReply applicationShouldTerminate() override {
        // The reason has to be read during this call, because currentQuitReason is empty again
        // once the request has been handled.
        reasons.push_back(application_.currentQuitReason());
        if (onTerminate) {
            onTerminate();
        }
        return answer;
    }
    bool applicationShouldHandleReopen(bool) override { return false; }

    // By default the quit stays pending until the test replies. A test that wants it settled at
    // once sets another answer first.
    TerminateReply answer = TerminateReply::later;
    int launches = 0;
    std::vector<std::optional<std::uint32_t>> reasons;
    std::function<void()> onLaunch;
    std::function<void()> onTerminate;

  private:
    Application& application_;
};

struct Fixture {
    // Declared in the order of use: the application's logger needs the sink, and the delegate
    // holds a reference to the application.
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    QtApplication application{*qApp, Logger("com.quillmarsh.zavrino", "Application", sink)};
    RecordingDelegate delegate{application};
    Fixture() { application.setDelegate(&delegate); }
};

/// Runs the event loop with a bound, so a quit that never comes fails the test instead of hanging it.
int runBounded(QtApplication& application) {
    // The exit code 99 can't be mistaken for the 0 that the tests expect from a normal quit.
    QTimer::singleShot(10'000, qApp, [] { QApplication::exit(99); });
    return application.run();
}

TEST(QtApplicationTest, TellsTheDelegateOnceTheLoopRunsAndQuitsWhenTheDelegateRepliesTrue) {
    Fixture f;
    f.delegate.onLaunch = [&] {
        f.application.terminate();
        // The delegate has already been asked when terminate returns. Its answer was "later", so
        // the loop goes on and the timer below can fire.
        EXPECT_EQ(f.delegate.reasons, std::vector<std::optional<std::uint32_t>>{std::nullopt});
        QTimer::singleShot(0, qApp, [&] {
            f.application.replyToApplicationShouldTerminate(false);  // the person cancelled: keeps running
            f.application.terminate();
            QTimer::singleShot(0, qApp, [&] { f.application.replyToApplicationShouldTerminate(true); });
        });
    };
    EXPECT_EQ(runBounded(f.application), 0);
    EXPECT_EQ(f.delegate.launches, 1);
    // One request was cancelled and one accepted; the refusal must not stop the second from being
    // asked.
    EXPECT_EQ(f.delegate.reasons.size(), 2u);
    for (const auto& line : f.sink->lines()) {
        EXPECT_NE(line.level, LogLevel::error) << line.message;
    }
}

TEST(QtApplicationTest, WithoutADelegateAQuitRequestEndsTheLoop) {
    QtApplication application{
        *qApp, Logger("com.quillmarsh.zavrino", "Application", std::make_shared<CapturingLogSink>())};
    QTimer::singleShot(0, qApp, [&] { application.terminate(); });
    EXPECT_EQ(runBounded(application), 0);
}

TEST(QtApplicationTest, SignalsBecomeQuitRequestsOnTheEventLoop) {
    struct Case {
        int signal;
        std::optional<std::uint32_t> reason;
    };
    const Case cases[] = {
        {SIGTERM, kQuitReasonQuitAll}, {SIGHUP, kQuitReasonQuitAll}, {SIGINT, std::nullopt}};
    for (const auto& c : cases) {
        Fixture f;
        // Cancelling ends the request without a quit, so the next signal starts from a fresh
        // state.
        f.delegate.answer = TerminateReply::cancel;
        ASSERT_EQ(::raise(c.signal), 0);
        // raise returns after the handler has run, so an empty list here shows that the delegate
        // is asked later, from the event loop.
        EXPECT_TRUE(f.delegate.reasons.empty()) << "nothing is done inside the signal handler";
        EXPECT_TRUE(QTest::qWaitFor([&] { return !f.delegate.reasons.empty(); }, 5000)) << c.signal;
        EXPECT_EQ(f.delegate.reasons, std::vector<std::optional<std::uint32_t>>{c.reason}) << c.signal;
        // The reason belongs to one request and must not leak into the next.
        EXPECT_EQ(f.application.currentQuitReason(), std::nullopt);
    }
}

TEST(QtApplicationTest, ASignalQuitsOnceTheDelegateRepliesAndTheFormerHandlingComesBack) {
    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    {
        // The inner scope destroys the application before the handling of SIGTERM is read again
        // below.
        Fixture f;
        f.delegate.onLaunch = [] { ::raise(SIGTERM); };
        f.delegate.onTerminate = [&] {
            // The cleanup replies later, from the loop.
            QTimer::singleShot(0, qApp, [&] { f.application.replyToApplicationShouldTerminate(true); });
        };
        EXPECT_EQ(runBounded(f.application), 0);
        EXPECT_EQ(f.delegate.reasons, std::vector<std::optional<std::uint32_t>>{kQuitReasonQuitAll});
    }
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    // The test program's own handler is back, so later tests don't inherit this one.
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(QtApplicationTest, OnlyOneApplicationObjectAtATime) {
    Fixture f;
    // The fixture already holds an instance, so the second constructor must throw.
    EXPECT_THROW(QtApplication(*qApp, Logger("com.quillmarsh.zavrino", "Application")), std::logic_error);
}

TEST(QtApplicationTest, AccessoryModeKeepsRunningWhenTheLastWindowCloses) {
    Fixture f;
    // Set to true first so that the change made by the policy shows. The setting is shared by the
    // whole process and is put back at the end.
    QApplication::setQuitOnLastWindowClosed(true);
    f.application.setAccessoryActivationPolicy();
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    QApplication::setQuitOnLastWindowClosed(true);
}

TEST(QtApplicationTest, ActivatingBringsAVisibleWindowToTheFront) {
    Fixture f;
    QWidget window;
    window.show();
    QWidget other;
    other.show();
    other.activateWindow();
    // The other window must really be active first; otherwise the final check could pass without
    // any change of focus.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &other; }, 5000));
    other.hide();
    f.application.activateIgnoringOtherApps();
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 5000));
    EXPECT_EQ(f.application.processIdentifier(), ::getpid());
}

}  // namespace
}  // namespace zavrino::platform
