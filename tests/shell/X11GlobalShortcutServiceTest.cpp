/*
 * Checks that a key combination stored as text becomes a working X11 key grab, from parsing the
 * text to running the handler. The parser is tested from a table and needs no display, two tests
 * cover a service without X11, and the others run against an Xvfb server where xdotool presses the
 * keys. Those store a combination in the defaults, register a handler under the matching name,
 * then look at the grab, the handler's call count or the captured log. Key presses and outside
 * changes to the defaults take effect asynchronously, so their results are awaited with
 * QTest::qWaitFor.
 */
#include "platform/qt/X11GlobalShortcutService.hpp"

#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>

#include "BackgroundProgram.hpp"
#include "ChildProgram.hpp"
#include "TempDir.hpp"
#include "platform/GlobalShortcutStorage.hpp"

namespace zavrino::platform {
namespace {

TEST(X11KeyCombinationTest, ReadsTheStoredTextOfOneCombination) {
    using C = X11KeyCombination;
    struct Case {
        const char* text;
        std::optional<X11KeyCombination> combination;
    };
    // A letter is expected as its upper-case code without a shift mask: Ctrl+Alt+K gives 'K' with
    // the control and mod1 bits, and Shift sets its bit only where the text names it. A key
    // without modifiers is accepted, as F12 with mask 0 shows. Empty text, modifiers alone, two
    // combinations in sequence and an untranslatable key name all give nullopt.
    const Case cases[] = {
        {"Ctrl+Alt+K", C{'K', C::controlMask | C::mod1Mask}},
        {"Meta+Shift+F5", C{0xffc2, C::mod4Mask | C::shiftMask}},
        {"Ctrl+Space", C{0x20, C::controlMask}},
        {"Alt+Shift+1", C{'1', C::mod1Mask | C::shiftMask}},
        {"Ctrl+Esc", C{0xff1b, C::controlMask}},
        {"Ctrl+Alt+Left", C{0xff51, C::controlMask | C::mod1Mask}},
        {"F12", C{0xffc9, 0}},
        {"", std::nullopt},
        {"Ctrl+K, Ctrl+L", std::nullopt},
        {"Ctrl+Alt+NoSuchKey", std::nullopt},
        {"Ctrl+", std::nullopt},
        {"Ctrl+Alt+Shift", std::nullopt},
        {"Ctrl+VolumeUp", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(X11KeyCombination::parse(c.text), c.combination) << c.text;
    }
}

// The expected log messages below spell this name out, so changing it here means changing them
// too.
constexpr const char* kName = "toggleZavrino";

// The order of the members matters, since each is built from earlier ones: the paths lie in the
// temporary folder, the logger writes to the sink, and the defaults take both paths and logger.
struct Fixture {
    testing::TempDir dir;
    Paths paths = Paths::simulated(dir.path());
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    Logger logger{"com.quillmarsh.zavrino", "Shortcuts", sink};
    UserDefaults defaults{std::string(kApplicationDefaultsDomain), paths, logger};
    std::filesystem::path defaultsFile = paths.userDefaultsFile(kApplicationDefaultsDomain);
};

TEST(X11GlobalShortcutServiceTest, WithoutX11ItLogsOnceAndGrabsNothing) {
    Fixture f;
    f.defaults.set(PropertyValue(std::string("Ctrl+Alt+K")), globalShortcutDefaultsKey(kName));
    X11GlobalShortcutService service(f.defaults, f.defaultsFile, std::nullopt, f.logger);
    int calls = 0;
    service.onKeyUp(kName, [&] { ++calls; });
    service.onKeyUp("another", [&] { ++calls; });
    service.reload();
    EXPECT_EQ(service.grabbedCombination(kName), std::nullopt);
    // Two registrations and a reload leave a single message, which names the first shortcut
    // registered.
    EXPECT_EQ(f.sink->messages(),
              std::vector<std::string>{
                  "Global keyboard shortcuts need an X11 display; shortcut toggleZavrino is off"});
    EXPECT_EQ(calls, 0);
}

// Relies on main() choosing the offscreen platform when QT_QPA_PLATFORM is unset; the one message
// shows that the service found no X11 display.
TEST(X11GlobalShortcutServiceTest, TheOffscreenApplicationHasNoX11) {
    Fixture f;
    auto service = X11GlobalShortcutService::forApplication(f.defaults, f.paths, f.logger);
    service->onKeyUp(kName, [] {});
    EXPECT_EQ(f.sink->messages().size(), 1u);
}

/// A real X server and xdotool playing the person at the keyboard.
class X11GlobalShortcutGrabTest : public ::testing::Test {
  protected:
    // The server member has already started, or failed to, when this runs; an empty display name
    // means there is no usable server.
    void SetUp() override {
        xdotool = testing::findProgram("xdotool");
        if (!xdotool || server.display().empty()) {
            GTEST_SKIP() << "needs Xvfb and xdotool";
        }
    }
    // True means only that xdotool exited with 0. The service handles the key event later, in the
    // event loop, so a caller has to wait for the effect.
    bool press(const std::string& keys) {
        return testing::runProgram(*xdotool, {"key", keys}, {"DISPLAY=" + server.display()}).status == 0;
    }

    // GoogleTest builds a new fixture object for each test, so every test has its own X server and
    // no grab is carried over from the one before.
    testing::XvfbServer server;
    std::optional<std::filesystem::path> xdotool;
    Fixture f;
};

TEST_F(X11GlobalShortcutGrabTest, TheStoredCombinationRunsTheHandlerOnReleaseAndFollowsLaterChanges) {
    f.defaults.set(PropertyValue(std::string("Ctrl+Alt+K")), globalShortcutDefaultsKey(kName));
    X11GlobalShortcutService service(f.defaults, f.defaultsFile, server.display(), f.logger);
    int calls = 0;
    service.onKeyUp(kName, [&] { ++calls; });
    ASSERT_TRUE(service.grabbedCombination(kName).has_value())
        << ::testing::PrintToString(f.sink->messages());

    ASSERT_TRUE(press("ctrl+alt+k"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 5000));
    ASSERT_TRUE(press("ctrl+k"));  // other modifiers: not the shortcut (and not grabbed)
    ASSERT_TRUE(press("ctrl+alt+k"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 2; }, 5000));

    // Recorded anew by another defaults object (the settings window, another process).
    UserDefaults other(std::string(kApplicationDefaultsDomain), f.paths, f.logger);
    // The service is not told of this write and reload() is not called; it has to notice the
    // change by itself.
    other.set(PropertyValue(std::string("Meta+Shift+F5")), globalShortcutDefaultsKey(kName));
    const auto f5 = X11KeyCombination::parse("Meta+Shift+F5");
    // The new grab must be in place before the keys are pressed, or the press would go by unseen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.grabbedCombination(kName) == f5; }, 5000));
    // The old combination must have been released, so of these two presses only the second counts
    // and takes calls from 2 to 3.
    ASSERT_TRUE(press("ctrl+alt+k"));
    ASSERT_TRUE(press("super+shift+F5"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 3; }, 5000));

    other.removeObject(globalShortcutDefaultsKey(kName));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service.grabbedCombination(kName).has_value(); }, 5000));
    ASSERT_TRUE(press("super+shift+F5"));
    // Events reach the service in order: once a later press has arrived, the one above would have too.
    f.defaults.set(PropertyValue(std::string("Ctrl+Alt+K")), globalShortcutDefaultsKey(kName));
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.grabbedCombination(kName).has_value(); }, 5000));
    ASSERT_TRUE(press("ctrl+alt+k"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 4; }, 5000));
    // The four calls are two presses of the first combination, one of Meta+Shift+F5 and one after
    // the first was stored again.
    EXPECT_EQ(calls, 4);
}

TEST_F(X11GlobalShortcutGrabTest, WhileSuspendedNothingIsGrabbedAndResumingTakesUpTheStoredCombination) {
    f.defaults.set(PropertyValue(std::string("Ctrl+Alt+K")), globalShortcutDefaultsKey(kName));
    X11GlobalShortcutService service(f.defaults, f.defaultsFile, server.display(), f.logger);
    int calls = 0;
    service.onKeyUp(kName, [&] { ++calls; });
    ASSERT_TRUE(service.grabbedCombination(kName).has_value());

    service.setSuspended(true);
    EXPECT_FALSE(service.grabbedCombination(kName).has_value());
    // Recorded while suspended (the settings window's recorder): still nothing is grabbed.
    UserDefaults other(std::string(kApplicationDefaultsDomain), f.paths, f.logger);
    other.set(PropertyValue(std::string("Ctrl+Alt+J")), globalShortcutDefaultsKey(kName));
    // Leaves time for a change notice to be handled while suspended; the synchronize and reload
    // after it then try the direct route as well.
    QTest::qWait(200);
    f.defaults.synchronize();
    service.reload();
    EXPECT_FALSE(service.grabbedCombination(kName).has_value());
    // This press must not count: the total of 1 at the end belongs to the press made after
    // resuming.
    ASSERT_TRUE(press("ctrl+alt+j"));

    service.setSuspended(false);
    // Compared without waiting, so setSuspended(false) has to take the new grab before it returns.
    EXPECT_EQ(service.grabbedCombination(kName), X11KeyCombination::parse("Ctrl+Alt+J"));
    ASSERT_TRUE(press("ctrl+alt+j"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 5000));
    // qWaitFor returns as soon as the count reaches 1; the extra wait gives a surplus call time to
    // show up.
    QTest::qWait(100);
    EXPECT_EQ(calls, 1);
}

// X11 grabs physical key codes rather than letters, so when a layout moves Y to another key, the
// old grab would answer to the wrong one.
TEST_F(X11GlobalShortcutGrabTest, AnotherKeyboardLayoutMovesTheGrabToTheKeyThatNowGivesTheCombination) {
    const auto setxkbmap = testing::findProgram("setxkbmap");
    if (!setxkbmap) {
        GTEST_SKIP() << "needs setxkbmap";
    }
    // Y and Z trade places between the US and the German layout.
    f.defaults.set(PropertyValue(std::string("Ctrl+Alt+Y")), globalShortcutDefaultsKey(kName));
    X11GlobalShortcutService service(f.defaults, std::nullopt, server.display(), f.logger);
    int calls = 0;
    service.onKeyUp(kName, [&] { ++calls; });
    ASSERT_TRUE(service.grabbedCombination(kName).has_value());
    // Counts how often the shortcut was grabbed by its log message, since grabbedCombination()
    // reads the same before and after a move.
    const auto grabs = [&] {
        const auto messages = f.sink->messages();
        return std::count(messages.begin(), messages.end(), "Shortcut toggleZavrino is active");
    };
    // The same layout again, and the switch to the synthetic keyboard of the first key xdotool sends:
    // announced mappings that leave the key where it was keep the grab as it is.
    ASSERT_EQ(testing::runProgram(*setxkbmap, {"-display", server.display(), "us"}).status, 0);
    ASSERT_EQ(testing::runProgram(*setxkbmap, {"-display", server.display(), "de"}).status, 0);
    // One grab comes from the registration and one from the switch to the German layout; the
    // repeated US layout must add none.
    ASSERT_TRUE(QTest::qWaitFor([&] { return grabs() == 2; }, 5000));
    ASSERT_TRUE(press("ctrl+alt+y"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 5000));
    EXPECT_EQ(grabs(), 2) << "grabbed again for a mapping that moved nothing";
}

// An X server grants a key combination to one client at a time, so two services on the same
// display can stand for two programs.
TEST_F(X11GlobalShortcutGrabTest, ACombinationAnotherProgramHoldsIsLoggedAndLeftAlone) {
    f.defaults.set(PropertyValue(std::string("Ctrl+Alt+K")), globalShortcutDefaultsKey(kName));
    X11GlobalShortcutService first(f.defaults, std::nullopt, server.display(), f.logger);
    first.onKeyUp(kName, [] {});
    ASSERT_TRUE(first.grabbedCombination(kName).has_value());
    X11GlobalShortcutService second(f.defaults, std::nullopt, server.display(), f.logger);
    second.onKeyUp(kName, [] {});
    EXPECT_FALSE(second.grabbedCombination(kName).has_value());
    EXPECT_EQ(f.sink->messages().back(),
              "Shortcut toggleZavrino: its key combination is in use by another program");
}

// With no defaults file passed in, the test calls reload() itself to have the new text read.
TEST_F(X11GlobalShortcutGrabTest, NoStoredCombinationOrAnUnreadableOneGrabsNothing) {
    X11GlobalShortcutService service(f.defaults, std::nullopt, server.display(), f.logger);
    service.onKeyUp(kName, [] {});
    EXPECT_FALSE(service.grabbedCombination(kName).has_value());
    f.defaults.set(PropertyValue(std::string("Ctrl+K, Ctrl+L")), globalShortcutDefaultsKey(kName));
    service.reload();
    EXPECT_FALSE(service.grabbedCombination(kName).has_value());
    EXPECT_EQ(f.sink->messages().back(),
              "Shortcut toggleZavrino has an unreadable key combination: Ctrl+K, Ctrl+L");
}

}  // namespace
}  // namespace zavrino::platform
