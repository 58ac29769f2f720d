#include "app/shell/StatusMenuBuilder.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "../engine/KeepAwakeControllerTestFixture.hpp"
#include "ScopedEnvironment.hpp"
#include "ScriptedAlertPresenter.hpp"
#include "app/shell/SupportAddress.hpp"
#include "platform/qt/QtAboutPanel.hpp"
#include "platform/qt/QtAlertPresenter.hpp"
#include "platform/qt/SymbolImage.hpp"

namespace zavrino {
namespace {

using platform::SymbolImage;

class RecordingUrlOpener final : public platform::UrlOpener {
  public:
    // Reports success for each address, so callers take the path of a link that opened.
    bool open(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    std::vector<std::string> opened;
};

class RecordingAboutPanel final : public platform::AboutPanel {
  public:
    // Keeps a copy of the options per request, so the number of entries is also the number of
    // times the panel was asked for.
    void show(const platform::AboutPanelOptions& options) override { shown.push_back(options); }
    std::vector<platform::AboutPanelOptions> shown;
};

/// The text a person reads on an item (Qt doubles an ampersand that is not a mnemonic).
std::string title(const QAction& action) {
    QString text = action.text();
    // For example, the action text "Support && Feedback" is compared as "Support & Feedback".
    text.replace(QLatin1String("&&"), QLatin1String("&"));
    return text.toStdString();
}

/// What the top level of the menu shows, as the tests compare it.
struct Shown {
    bool stop = false;
    // Meaningful only while stop is true. It stays true otherwise, so hidden items compare equal.
    bool stopEnabled = true;
    std::string heading;
    // The name kept with the heading's icon. No value means a heading without a symbol.
    std::optional<std::string> symbol;
    std::string hint;  // empty: hidden
    bool resume = false;
    bool stopDetails = false;
    bool retry = false;
    bool errorDetails = false;
    bool startsEnabled = true;  // the presets, "Custom Time…" and "Allow Display to Sleep"
    // The preset's tag in seconds. Zero is the indefinite preset, so "none checked" needs the
    // empty optional.
    std::optional<std::int64_t> checkedPreset;
    bool customChecked = false;

    // Compares every field, so a field added here is checked in all rows of the state table
    // without further code.
    friend bool operator==(const Shown&, const Shown&) = default;
    // Found by GoogleTest when a comparison fails. An unchecked preset prints as -1, because 0
    // would read as the indefinite one.
    friend void PrintTo(const Shown& s, std::ostream* os) {
        *os << "{stop=" << s.stop << " enabled=" << s.stopEnabled << " heading=\"" << s.heading
            << "\" symbol=" << s.symbol.value_or("-") << " hint=\"" << s.hint << "\" resume=" << s.resume
            << " stopDetails=" << s.stopDetails << " retry=" << s.retry << " error=" << s.errorDetails
            << " starts=" << s.startsEnabled << " preset=" << (s.checkedPreset ? *s.checkedPreset : -1)
            << " custom=" << s.customChecked << "}";
    }
};

class StatusMenuBuilderTest : public testing::KeepAwakeControllerTestFixture {
  public:
    // The table of states below arranges each state through these.
    using KeepAwakeControllerTestFixture::clock;
    using KeepAwakeControllerTestFixture::executor;
    using KeepAwakeControllerTestFixture::machine;
    using KeepAwakeControllerTestFixture::preferences;

    StatusMenuBuilderTest() {
        clock.setWallNow(Date::fromUnixSeconds(1'773'066'000));  // 2026-03-09 14:20 UTC
        // The hint of a restored session contains a time of day, whose form depends on the locale.
        locale.locale("en_US.UTF-8");
    }

    // Released while the controller and the preferences it works on still exist.
    ~StatusMenuBuilderTest() override { builder.reset(); }

    /// Builds the controller and the menu over it.
    KeepAwakeController& build() {
        auto& c = make();
        // The test keeps its own pointers to the alert, address and panel recorders, so it can
        // read them after the builder has used them.
        StatusMenuServices services;
        services.alerts = alerts;
        services.urlOpener = opener;
        services.aboutPanel = about;
        services.activateIgnoringOtherApps = [this] { ++activations; };
        services.terminate = [this] { ++terminations; };
        // Reads the member on each call, so a test can change the languages after the menu is
        // built.
        services.preferredLocalizations = [this] { return localizations; };
        // The fixture owns the preferences; the builder only shares them.
        builder = std::make_unique<StatusMenuBuilder>(
            std::shared_ptr<AppPreferences>(std::shared_ptr<void>(), &preferences), controller, services);
        return c;
    }

    QAction& item(const char* name) {
        auto* action = builder->menu().findChild<QAction*>(QString::fromLatin1(name));
        // Throwing names the missing item in the test's failure, where a null reference would
        // crash. The search is recursive and also finds the items of the submenu.
        if (!action)
            throw std::logic_error(std::string("no item ") + name);
        return *action;
    }
    // The object name is built from the tag: 3600 seconds gives "durationItem3600".
    QAction& preset(std::int64_t seconds) { return item(("durationItem" + std::to_string(seconds)).c_str()); }
    QMenu& more() { return *builder->menu().findChild<QMenu*>(QStringLiteral("moreMenu")); }

    /// Makes the next release of every held assertion fail.
    void failReleases() {
        // Covers just the assertions held at the moment of the call, so it belongs after the start
        // and before the stop.
        for (const auto& [id, type] : api->held)
            api->releaseFailures[id] = static_cast<PowerAssertionAPI::Status>(0xe00002c2u);
    }
    void failCreation() {
        // Affects starts made after this call. Tests clear createFailures to let a retry succeed.
        api->createFailures[PowerAssertionService::kSystemSleepType] =
            static_cast<PowerAssertionAPI::Status>(0xe00002bcu);
    }
    /// A recovery record as the previous run left it, saved `age` seconds ago.
    void saveRecord(std::int64_t duration, double age, std::optional<double> remaining = std::nullopt) {
        // A duration of 0 stands for an indefinite session. The deadline is counted from now and
        // not from savedAt, and without `remaining` the record has none. The record must be saved
        // before the controller is asked to restore it.
        SessionRecoveryStore::Record record;
        record.duration = duration;
        record.savedAt = clock.now().adding(-age);
        record.boot = kBoot;
        if (remaining)
            record.deadline = clock.now().adding(*remaining);
        recovery->save(record);
    }

    // Reads the top level into one value and, on the way, checks rules that hold in every state:
    // heading and hint cannot be chosen, the hint is visible exactly when it has text, the start
    // items are enabled together, and at most one preset is checked.
    Shown shown() {
        Shown s;
        s.stop = item("stopItem").isVisible();
        EXPECT_EQ(item("stopSeparator").isVisible(), s.stop) << "the separator goes with Deactivate";
        // Qt reports a hidden item as disabled too; the flag matters only while it is shown.
        s.stopEnabled = !s.stop || item("stopItem").isEnabled();
        s.heading = title(item("heading"));
        s.symbol = SymbolImage::nameOf(item("heading"));
        EXPECT_FALSE(item("heading").isEnabled());
        EXPECT_FALSE(item("recoveryHint").isEnabled());
        s.hint = item("recoveryHint").isVisible() ? title(item("recoveryHint")) : std::string();
        EXPECT_EQ(item("recoveryHint").isVisible(), !title(item("recoveryHint")).empty());
        s.resume = item("recoveryItem").isVisible();
        s.stopDetails = item("stopDetailsItem").isVisible();
        s.retry = item("retryItem").isVisible();
        s.errorDetails = item("errorItem").isVisible();
        // "Custom Time…" stands for the whole group of start items. The others are compared with
        // it below.
        s.startsEnabled = item("customTimeItem").isEnabled();
        EXPECT_EQ(item("displaySleepItem").isEnabled(), s.startsEnabled);
        for (AwakeDuration duration : AwakeDuration::allCases()) {
            QAction& p = preset(duration.rawValue());
            EXPECT_TRUE(p.isVisible());
            EXPECT_EQ(p.isEnabled(), s.startsEnabled) << duration.rawValue();
            if (p.isChecked()) {
                // Catches a second check mark, which would otherwise just overwrite the first in
                // checkedPreset.
                EXPECT_FALSE(s.checkedPreset) << "two presets checked";
                s.checkedPreset = duration.rawValue();
            }
        }
        s.customChecked = item("customTimeItem").isChecked();
        return s;
    }

    std::shared_ptr<platform::ScriptedAlertPresenter> alerts =
        std::make_shared<platform::ScriptedAlertPresenter>();
    std::shared_ptr<RecordingUrlOpener> opener = std::make_shared<RecordingUrlOpener>();
    std::shared_ptr<RecordingAboutPanel> about = std::make_shared<RecordingAboutPanel>();
    std::vector<std::string> localizations{"en"};
    int activations = 0;
    int terminations = 0;
    std::unique_ptr<StatusMenuBuilder> builder;
    testing::ScopedEnvironment locale;
};

// --- The top level across the controller's typical states ---

struct StateCase {
    const char* name;
    std::function<void(StatusMenuBuilderTest&, KeepAwakeController&)> arrange;
    Shown expected;

    // Prints the row's name on a failure in place of the raw bytes of the struct.
    friend void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }
};

class StatusMenuStates : public StatusMenuBuilderTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StatusMenuStates, ShowTheControllersState) {
    const StateCase& c = GetParam();
    // Built before the change, so every item is updated in place.
    auto& session = build();
    c.arrange(*this, session);
    // The menu is not open, so the test asks for the update itself.
    builder->updateMenu();
    EXPECT_EQ(shown(), c.expected);
}

using T = StatusMenuBuilderTest;
using K = KeepAwakeController;

// Starts from the idle menu, so each row of the table names only what differs from it.
Shown expect(std::function<void(Shown&)> change) {
    Shown s;
    s.heading = "Keep this Mac awake";
    change(s);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusMenuStates,
    ::testing::Values(
        StateCase{"Inactive", [](T&, K&) {}, expect([](Shown&) {})},
        StateCase{"ActiveIndefinitely", [](T&, K& k) { k.start(AwakeDuration::indefinitely); },
                  expect([](Shown& s) {
                      s.stop = true;
                      s.heading = "Active indefinitely";
                      // 0 is the tag of the indefinite preset and not a sign that nothing is
                      // checked.
                      s.checkedPreset = 0;
                  })},
        StateCase{"ActiveOneHour", [](T&, K& k) { k.start(AwakeDuration::oneHour); },
                  expect([](Shown& s) {
                      s.stop = true;
                      s.heading = "1:00:00 remaining";
                      s.checkedPreset = 3600;
                  })},
        StateCase{"CustomCountdown", [](T&, K& k) { k.startCountdown(5400); },
                  expect([](Shown& s) {
                      // 5400 seconds are one hour and thirty minutes. A countdown typed in by hand
                      // checks "Custom Time…" and no preset.
                      s.stop = true;
                      s.heading = "1:30:00 remaining";
                      s.customChecked = true;
                  })},
        StateCase{"UntilADate", [](T& t, K& k) { k.startUntil(t.clock.now().adding(125)); },
                  expect([](Shown& s) {
                      // An end 125 seconds ahead reads as two minutes and five seconds, and the
                      // item checked is the same as for a countdown.
                      s.stop = true;
                      s.heading = "2:05 remaining";
                      s.customChecked = true;
                  })},
        StateCase{"SuspendedDuringSleep",
                  [](T&, K& k) {
                      k.start(AwakeDuration::twoHours);
                      k.systemWillSleep();
                  },
                  expect([](Shown& s) {
                      // A paused session still counts as running: it can be stopped and keeps its
                      // check mark.
                      s.stop = true;
                      s.heading = "Paused during system sleep";
                      s.checkedPreset = 7200;
                  })},
        StateCase{"TimerEnded",
                  [](T& t, K& k) {
                      // 600 seconds reach the deadline exactly, and that is enough to end the
                      // session.
                      k.start(AwakeDuration::tenMinutes);
                      t.executor.advance(600);
                  },
                  expect([](Shown& s) {
                      // With the session over, Deactivate and the check mark go, and the notice
                      // supplies the heading, the symbol and the details item.
                      s.heading = "Stopped · Timer ended";
                      s.symbol = "timer";
                      s.stopDetails = true;
                  })},
        StateCase{"LowBatteryAtTwentyPercent",
                  [](T& t, K& k) {
                      // The machine is set before the start, so it is the start itself that is
                      // turned down and leaves the notice.
                      t.machine = T::environment(PowerSource::battery, 20);
                      k.start(AwakeDuration::oneHour);
                  },
                  expect([](Shown& s) {
                      s.heading = "Stopped · Low battery";
                      s.symbol = "battery.25percent";
                      s.stopDetails = true;
                  })},
        StateCase{"SwitchedToBattery",
                  [](T& t, K& k) {
                      // Unlike the row above, the session is already running when the power source
                      // changes, and the controller hears of it through environmentChanged.
                      t.preferences.setDeactivateOnBattery(true);
                      k.start(AwakeDuration::oneHour);
                      k.environmentChanged(T::environment(PowerSource::battery, 80));
                  },
                  expect([](Shown& s) {
                      s.heading = "Stopped · Battery power";
                      s.symbol = "battery.100percent";
                      s.stopDetails = true;
                  })},
        StateCase{"ThermalPressure",
                  [](T& t, K& k) {
                      // No battery level is given, so the thermal state alone can cause the stop.
                      t.machine = T::environment(PowerSource::ac, std::nullopt, ThermalPressure::serious);
                      k.start(AwakeDuration::oneHour);
                  },
                  expect([](Shown& s) {
                      s.heading = "Stopped · Thermal protection";
                      s.symbol = "thermometer.medium";
                      s.stopDetails = true;
                  })},
        StateCase{"FailedWithARetryRemembered",
                  [](T& t, K& k) {
                      t.failCreation();
                      k.start(AwakeDuration::twoHours);
                  },
                  expect([](Shown& s) {
                      // No session came about, so there is nothing to deactivate. The two hours
                      // asked for are remembered, which makes Try Again appear.
                      s.heading = "Unable to keep Mac awake";
                      s.retry = true;
                      s.errorDetails = true;
                  })},
        StateCase{"FailedWithCleanupUnconfirmed",
                  [](T& t, K& k) {
                      // The start fills the held assertions, failReleases marks them, and the stop
                      // then runs into the failures. Another order would end the session normally.
                      k.start(AwakeDuration::oneHour);
                      t.failReleases();
                      k.stop(StopReason::user);
                  },
                  expect([](Shown& s) {
                      // Deactivate stays although the session is over, while new starts are
                      // blocked as long as the old assertions may still be held. There was no
                      // failed start, so Try Again is absent.
                      s.stop = true;
                      s.heading = "Cleanup needs attention";
                      s.errorDetails = true;
                      s.startsEnabled = false;
                  })},
        StateCase{"QuittingWithASession",
                  [](T&, K& k) {
                      k.start(AwakeDuration::oneHour);
                      k.setIsQuitting(true);
                  },
                  expect([](Shown& s) {
                      // The session is still shown with its time and check mark, but it can be
                      // neither stopped nor replaced from the menu.
                      s.stop = true;
                      s.stopEnabled = false;
                      s.heading = "1:00:00 remaining";
                      s.startsEnabled = false;
                      s.checkedPreset = 3600;
                  })},
        StateCase{"IndefiniteSessionOffered",
                  [](T& t, K& k) {
                      // An indefinite session is not started again by itself. It is offered
                      // through the hint and the resume item while the heading stays idle.
                      t.saveRecord(0, 60);
                      k.restoreInterruptedSession();
                  },
                  expect([](Shown& s) {
                      s.hint = "Your previous keep-awake session was interrupted.";
                      s.resume = true;
                  })},
        StateCase{"SessionRestored",
                  [](T& t, K& k) {
                      // An hour's session saved 2100 seconds ago has 3600 - 2100 = 1500 seconds
                      // left, which is 25:00. From 14:20 UTC that ends at 14:45, the 2:45 PM of
                      // the hint.
                      t.saveRecord(3600, 2100, 1500);
                      k.restoreInterruptedSession();
                  },
                  expect([](Shown& s) {
                      s.stop = true;
                      s.heading = "25:00 remaining";
                      // The character before PM is U+202F, a narrow no-break space. An ordinary
                      // space would not compare equal.
                      s.hint = "Previous session restored. Ends at 2:45\u202fPM.";
                      s.checkedPreset = 3600;
                  })},
        StateCase{"OnlyALidProtectionFailure",
                  [](T&, K& k) { k.setLidProblem("The background service is not available."); },
                  expect([](Shown& s) { s.errorDetails = true; })}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

TEST_F(StatusMenuBuilderTest, TheItemsInTheirOrderWithTitlesTagsAndKeys) {
    build();
    auto titles = [](const QMenu& menu) {
        std::vector<std::string> out;
        // A plain separator is listed as "-". The "Quick Settings" header is a separator too, but
        // it has text and so is listed by its title. Hidden items are listed as well, since
        // actions() returns them regardless of visibility.
        for (const QAction* action : menu.actions())
            out.push_back(action->isSeparator() && action->text().isEmpty() ? "-" : title(*action));
        return out;
    };
    std::vector<std::string> top = titles(builder->menu());
    // Both texts follow the controller's state and are compared in the state table, so here only
    // their positions count.
    top[2] = "(heading)";
    top[3] = "(hint)";
    EXPECT_EQ(top,
              (std::vector<std::string>{
                  "Deactivate",    "-",          "(heading)",      "(hint)",  "Resume Indefinite Session",
                  "Stop Details…", "Try Again",  "Error Details…", "-",       "Indefinitely",
                  "10 Minutes",    "30 Minutes", "1 Hour",         "2 Hours", "4 Hours",
                  "8 Hours",       "12 Hours",   "Custom Time…",   "-",       "More…"}));
    std::vector<std::int64_t> tags;
    // Positions 9 to 16 are the eight presets. An item inserted above them shifts this range.
    for (int i = 9; i < 17; ++i)
        tags.push_back(builder->menu().actions()[i]->data().toLongLong());
    EXPECT_EQ(tags, (std::vector<std::int64_t>{0, 600, 1800, 3600, 7200, 14400, 28800, 43200}));

    QAction* moreItem = builder->menu().actions().back();
    ASSERT_EQ(moreItem->menu(), &more());
    EXPECT_EQ(titles(more()),
              (std::vector<std::string>{"Quick Settings", "Allow Display to Sleep", "-", "Settings…",
                                        "About Zavrino", "Support & Feedback", "-", "Quit Zavrino"}));
    EXPECT_TRUE(more().actions()[0]->isSeparator()) << "a section header";
    EXPECT_EQ(item("displaySleepItem").toolTip(),
              "Keep the system awake while allowing the display to sleep.");
    EXPECT_TRUE(more().toolTipsVisible());
    // Qt takes CTRL as the Command key on macOS.
    EXPECT_EQ(item("settingsItem").shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(item("quitItem").shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    for (const char* name : {"aboutItem", "supportItem", "stopItem", "customTimeItem", "durationItem600"})
        EXPECT_TRUE(item(name).shortcut().isEmpty()) << name;
}

TEST_F(StatusMenuBuilderTest, ADurationTagIsTurnedBackIntoItsPresetOrIgnored) {
    struct Case {
        QVariant tag;
        std::optional<AwakeDuration> started;
    };
    // Only a tag that is a number and also one of the presets starts something. The text and the
    // empty tag convert to 0, which is the indefinite preset, so the success of the conversion has
    // to be checked and not just its result. 900 and -600 are numbers but no presets.
    const Case cases[] = {
        {QVariant::fromValue<qlonglong>(0), AwakeDuration::indefinitely},
        {QVariant::fromValue<qlonglong>(600), AwakeDuration::tenMinutes},
        {QVariant::fromValue<qlonglong>(43200), AwakeDuration::twelveHours},
        {QVariant::fromValue<qlonglong>(900), std::nullopt},
        {QVariant::fromValue<qlonglong>(-600), std::nullopt},
        {QVariant(QStringLiteral("3600 seconds")), std::nullopt},
        {QVariant(), std::nullopt},
    };
    auto& session = build();
    // One item is reused with changing tags, which shows that the tag decides and not the item's
    // name or position.
    QAction& sender = preset(3600);
    for (const Case& c : cases) {
        // Clears what the previous row started, so that an ignored tag leaves no session to be
        // mistaken for a new one.
        session.stop(StopReason::user);
        sender.setData(c.tag);
        sender.trigger();
        const auto& running = session.session();
        EXPECT_EQ(running ? running->duration : std::nullopt, c.started) << c.tag.toString().toStdString();
    }
}

TEST_F(StatusMenuBuilderTest, TheSessionDecidesTheCheckMarksNotTheClick) {
    auto& session = build();
    preset(3600).trigger();
    ASSERT_TRUE(session.session());
    EXPECT_TRUE(preset(3600).isChecked());

    preset(3600).trigger();  // Qt would take the check away from a checked item
    EXPECT_TRUE(preset(3600).isChecked()) << "the new one-hour session keeps it";

    // While quitting, the controller refuses new sessions. The click on another preset must leave
    // the marks where they were, and it also brings the item's disabled state back.
    session.setIsQuitting(true);
    builder->updateMenu();
    preset(600).setEnabled(true);  // as if clicked just before the menu caught up
    preset(600).trigger();         // refused
    EXPECT_FALSE(preset(600).isChecked());
    EXPECT_TRUE(preset(3600).isChecked());
    EXPECT_FALSE(preset(600).isEnabled());
    session.setIsQuitting(false);
    builder->updateMenu();

    int customTimeOpened = 0;
    builder->onOpenCustomTime = [&] { ++customTimeOpened; };
    // Triggering a checkable action flips its mark. The menu must take that back, since no custom
    // session exists yet.
    item("customTimeItem").trigger();
    EXPECT_EQ(customTimeOpened, 1);
    EXPECT_FALSE(item("customTimeItem").isChecked()) << "opening the window starts nothing";

    // Here the click does change something: it flips the preference, and the mark follows the
    // preference in both directions.
    item("displaySleepItem").trigger();
    EXPECT_TRUE(preferences.allowDisplaySleep());
    EXPECT_TRUE(item("displaySleepItem").isChecked());
    item("displaySleepItem").trigger();
    EXPECT_FALSE(preferences.allowDisplaySleep());
    EXPECT_FALSE(item("displaySleepItem").isChecked());
}

/// Whether the check column of `action`'s row in `menu` is drawn in one colour: no box, no mark.
bool checkColumnIsBlank(QMenu& menu, QAction& action) {
    // Polishing and sizing give the menu its final layout without showing it, which both grab()
    // and actionGeometry() rely on.
    menu.ensurePolished();
    menu.resize(menu.sizeHint());
    const QImage drawn = menu.grab().toImage();
    const QRect row = menu.actionGeometry(&action);
    // The column at the row's start, as wide as the row is high: where a box or a mark would go (the
    // menu's frame, at the very edge, left out).
    const QRect column(row.left() + 3, row.top() + 2, row.height(), row.height() - 4);
    // The first pixel serves as the background. One pixel of another colour is enough to say that
    // something is drawn.
    const QRgb first = drawn.pixel(column.topLeft());
    for (int y = column.top(); y <= column.bottom(); ++y)
        for (int x = column.left(); x <= column.right(); ++x)
            if (drawn.pixel(x, y) != first)
                return false;
    return true;
}

TEST_F(StatusMenuBuilderTest, OnlyTheChosenItemsShowACheckMarkAndUncheckedOnesShowNoBox) {
    auto& session = build();
    builder->updateMenu();
    for (std::int64_t seconds : {0, 600, 3600})
        EXPECT_TRUE(checkColumnIsBlank(builder->menu(), preset(seconds))) << seconds;
    EXPECT_TRUE(checkColumnIsBlank(builder->menu(), item("customTimeItem")));
    EXPECT_TRUE(checkColumnIsBlank(more(), item("displaySleepItem")));

    // A session and a preference are set together, so one mark is expected in the main menu and
    // one in the submenu, while the neighbouring items stay blank.
    session.start(AwakeDuration::oneHour);
    preferences.setAllowDisplaySleep(true);
    builder->updateMenu();
    EXPECT_FALSE(checkColumnIsBlank(builder->menu(), preset(3600))) << "the chosen item has its mark";
    EXPECT_TRUE(checkColumnIsBlank(builder->menu(), preset(600)));
    EXPECT_TRUE(checkColumnIsBlank(builder->menu(), item("customTimeItem")));
    EXPECT_FALSE(checkColumnIsBlank(more(), item("displaySleepItem")));

    EXPECT_EQ(more().windowTitle(), "More") << "the submenu has a title of its own";
}

/// What is drawn in a row of a menu, apart from the row's most common colour (its background).
struct RowInk {
    /// Where, relative to the row's top left; empty when nothing is drawn.
    QRect bounds;
    /// The lightness of its darkest pixel: a title drawn in the text's colour is darker than a caption.
    int darkest = 255;
};

// Works out where a row has been drawn on and how dark, without knowing the style's colours. The
// result holds as long as the background fills more of the row than any other single colour.
RowInk inkInRow(QMenu& menu, QAction& action) {
    menu.ensurePolished();
    menu.resize(menu.sizeHint());
    const QImage drawn = menu.grab().toImage();
    const QRect row = menu.actionGeometry(&action);
    // The menu's frame, at the very edge, left out.
    const QRect inside = row.intersected(menu.rect().adjusted(3, 3, -3, -3));
    // Counts how often each colour occurs. The commonest one is taken as the background below.
    std::map<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[drawn.pixel(x, y)];
    const QRgb background = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                                return a.second < b.second;
                            })->first;
    RowInk ink;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            if (const QRgb pixel = drawn.pixel(x, y); pixel != background) {
                // Widened by one pixel at a time. Uniting an empty rectangle with the first pixel
                // gives that pixel, so no special start is needed.
                ink.bounds |= QRect(x - row.left(), y - row.top(), 1, 1);
                // The edges of smoothed letters blend into the background. The darkest pixel comes
                // closest to the colour the text was drawn in.
                ink.darkest = std::min(ink.darkest, QColor(pixel).lightness());
            }
    return ink;
}

TEST_F(StatusMenuBuilderTest, TheQuickSettingsTitleIsACaptionRowInsetLikeTheItemsBelowIt) {
    build();
    QAction& section = *more().actions()[0];
    QAction& below = item("displaySleepItem");
    ASSERT_EQ(title(section), "Quick Settings");
    // Some styles draw a section as a thin line. Equal heights show that the title has a full row
    // of its own.
    EXPECT_EQ(more().actionGeometry(&section).height(), more().actionGeometry(&below).height());
    const RowInk titleInk = inkInRow(more(), section);
    const RowInk itemInk = inkInRow(more(), below);
    ASSERT_FALSE(titleInk.bounds.isEmpty());
    ASSERT_FALSE(itemInk.bounds.isEmpty());
    // Both titles begin with a capital letter: they start in the same column, at the same height.
    EXPECT_NEAR(titleInk.bounds.left(), itemInk.bounds.left(), 2);
    EXPECT_NEAR(titleInk.bounds.top(), itemInk.bounds.top(), 2);
    // Drawn as an item that cannot be chosen, not as one that can.
    EXPECT_GT(titleInk.darkest, itemInk.darkest + 40);
}

TEST_F(StatusMenuBuilderTest, OpeningTheMenuMakesTheCountdownTickAndClosingItStopsThat) {
    auto& session = build();
    session.start(AwakeDuration::oneHour);
    const double deadline = session.session()->deadline.value();
    // Only the deadline is armed while the menu is closed, so the published value stays at 3600
    // although 3500 seconds are left. Opening the menu brings it to 58:20.
    executor.advance(100);
    EXPECT_EQ(session.remainingSeconds(), 3600) << "nothing ticks while the menu is closed";

    builder->menu().popup(QPoint(0, 0));
    EXPECT_TRUE(session.menuIsVisible());
    EXPECT_EQ(title(item("heading")), "58:20 remaining") << "refreshed as it opens";
    // Advanced in two steps, so that the second tick depends on the first having armed its
    // successor. 3500 - 2 gives 3498.
    executor.advance(1);
    executor.advance(1);
    EXPECT_EQ(session.remainingSeconds(), 3498);
    EXPECT_EQ(executor.nextTimerTime(), clock.continuousNow() + 1);

    // The submenu opening and closing changes neither.
    more().popup(QPoint(0, 0));
    more().hide();
    EXPECT_TRUE(session.menuIsVisible());
    EXPECT_EQ(executor.nextTimerTime(), clock.continuousNow() + 1);

    builder->menu().hide();
    EXPECT_FALSE(session.menuIsVisible());
    executor.advance(30);
    EXPECT_EQ(session.remainingSeconds(), 3498) << "back to one wake-up at the deadline";

    // Repeated with the main menu closed: opening the submenu must not start the ticking either.
    more().popup(QPoint(0, 0));
    EXPECT_FALSE(session.menuIsVisible()) << "the submenu alone is not the menu";
    executor.advance(30);
    more().hide();
    EXPECT_EQ(session.remainingSeconds(), 3498);

    // The deadline is a point on the continuous clock, so the difference lands on it exactly
    // however far the steps above have gone. Those were 100 + 2 + 30 + 30 seconds, which leaves
    // 3438.
    executor.advance(deadline - clock.continuousNow());
    EXPECT_EQ(session.session(), std::nullopt);
    EXPECT_EQ(session.stopNotice(), SessionStopNotice::timerEnded());
}

TEST_F(StatusMenuBuilderTest, SettingsAndQuitAnswerTheirKeysWhileTheMenuIsOpen) {
    build();
    int settingsOpened = 0;
    builder->onOpenSettings = [&] { ++settingsOpened; };

    builder->menu().popup(QPoint(0, 0));
    // The key is sent to the menu itself, since an open popup receives the keyboard. The menu has
    // to act on the shortcut and close.
    QTest::keyClick(&builder->menu(), Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_FALSE(builder->menu().isVisible());

    builder->menu().popup(QPoint(0, 0));
    // With the submenu open the key arrives there, and Quit must still be carried out and close
    // the main menu too.
    more().popup(QPoint(0, 0));
    QTest::keyClick(&more(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(builder->menu().isVisible());
    more().hide();

    builder->menu().popup(QPoint(0, 0));
    // The count stays at the one from the block before, which shows that the modifier is required.
    QTest::keyClick(&builder->menu(), Qt::Key_Q);
    EXPECT_EQ(terminations, 1) << "Q alone is no key equivalent";
    builder->menu().hide();
}

TEST_F(StatusMenuBuilderTest, ABuilderReleasedWhileItsMenuIsOpenHearsNothingMore) {
    auto& session = build();
    session.start(AwakeDuration::oneHour);
    builder->menu().popup(QPoint(0, 0));
    more().popup(QPoint(0, 0));
    // Hiding would normally report the menu as closed. By then the builder is being destroyed and
    // must not be called back.
    builder.reset();  // the menus hide as they go
    EXPECT_TRUE(session.menuIsVisible()) << "no close was reported";
    // Sets back by hand the flag that no builder is left to clear.
    session.setMenuIsVisible(false);
}

TEST_F(StatusMenuBuilderTest, ResumeRetryAndDeactivate) {
    // The record has to be in the store before the controller looks for an interrupted session.
    saveRecord(0, 60);
    auto& session = build();
    session.restoreInterruptedSession();
    builder->updateMenu();
    item("recoveryItem").trigger();
    ASSERT_TRUE(session.session());
    EXPECT_EQ(session.session()->duration, AwakeDuration::indefinitely);
    builder->updateMenu();
    EXPECT_FALSE(item("recoveryItem").isVisible());
    EXPECT_FALSE(item("recoveryHint").isVisible());
    // The offer was used up by the first click, so this one must leave the running session alone.
    item("recoveryItem").trigger();  // no offer any more
    EXPECT_EQ(session.session()->duration, AwakeDuration::indefinitely);

    item("stopItem").trigger();
    EXPECT_EQ(session.session(), std::nullopt);
    EXPECT_EQ(session.lastStopReason(), StopReason::user);

    // Try Again repeats the failed start as it was asked for.
    struct Retry {
        const char* name;
        std::function<void()> start;
        std::function<void(const KeepAwakeSession&)> check;
    };
    // Two hours ahead of a clock that does not move in the loop, so the date is still in the
    // future when the retry uses it.
    const Date end = clock.now().adding(7200);
    const Retry retries[] = {
        {"preset", [&] { session.start(AwakeDuration::fourHours); },
         [](const KeepAwakeSession& s) { EXPECT_EQ(s.duration, AwakeDuration::fourHours); }},
        {"countdown", [&] { session.startCountdown(5400); },
         [](const KeepAwakeSession& s) { EXPECT_EQ(s.customSeconds, 5400); }},
        {"end date", [&] { session.startUntil(end); },
         [&](const KeepAwakeSession& s) { EXPECT_EQ(s.endDate, end); }},
    };
    for (const Retry& r : retries) {
        SCOPED_TRACE(r.name);
        // At this point the last session was ended by the user or came from a successful retry, so
        // nothing may be remembered from an earlier row.
        item("retryItem").trigger();
        EXPECT_EQ(session.session(), std::nullopt) << "nothing to retry";
        failCreation();
        r.start();
        ASSERT_EQ(session.phase(), AwakePhase::failed);
        // The cause of the failure is removed before the retry. The menu is not updated in
        // between, so the click has to find the remembered start in the controller itself.
        api->createFailures.clear();
        item("retryItem").trigger();
        ASSERT_TRUE(session.session());
        // Each kind of start is recognised by its own field, so a retry that turned an end date
        // into a countdown would fail here.
        r.check(*session.session());
        session.stop(StopReason::user);
    }
}

TEST_F(StatusMenuBuilderTest, StopDetailsTellWhyWithTheNoticesSymbol) {
    auto& session = build();
    item("stopDetailsItem").trigger();
    EXPECT_TRUE(alerts->shown().empty()) << "no notice, no alert";

    machine = environment(PowerSource::battery, 20);
    session.start(AwakeDuration::oneHour);
    // The answer is scripted before the click, because the presenter needs it while the click is
    // still being handled.
    alerts->respond([](const platform::Alert&) { return 0; });
    item("stopDetailsItem").trigger();
    ASSERT_EQ(alerts->shown().size(), 1u);
    // The whole alert is compared, so fields not set here must keep their default values.
    platform::Alert expected;
    expected.message = "Zavrino deactivated";
    expected.informativeText =
        "Battery reached 20%.\n\nCharging does not restart the session. Choose a duration when you're ready.";
    expected.symbolName = "battery.25percent";
    EXPECT_EQ(alerts->shown()[0], expected);
    EXPECT_TRUE(expected.buttons.empty()) << "only the system's own button";
    // Two clicks but one activation: without a notice the application is not brought forward.
    EXPECT_EQ(activations, 1);

    // Takes the battery out of play, so that the next session can start and run to its end.
    machine = environment(PowerSource::ac, std::nullopt);
    session.start(AwakeDuration::tenMinutes);
    executor.advance(600);
    alerts->respond([](const platform::Alert&) { return 0; });
    item("stopDetailsItem").trigger();
    ASSERT_EQ(alerts->shown().size(), 2u);
    EXPECT_EQ(alerts->shown()[1].informativeText,
              "The selected duration has ended.\n\nChoose a duration to start a new session.");
    EXPECT_EQ(alerts->shown()[1].symbolName, "timer");
}

TEST_F(StatusMenuBuilderTest, ErrorDetailsShowTheSessionsFailureBeforeTheLidProtections) {
    auto& session = build();
    item("errorItem").trigger();
    EXPECT_TRUE(alerts->shown().empty()) << "no failure text, no alert";

    // With no session failure the text of the lid protection is shown. The second click follows a
    // failed start, which then takes its place.
    session.setLidProblem("Lid-closed protection stopped.");
    alerts->respond([](const platform::Alert&) { return 0; });
    item("errorItem").trigger();
    failCreation();
    session.start(AwakeDuration::oneHour);
    alerts->respond([](const platform::Alert&) { return 0; });
    item("errorItem").trigger();

    ASSERT_EQ(alerts->shown().size(), 2u);
    EXPECT_EQ(alerts->shown()[0].message, "Zavrino couldn't keep this Mac awake");
    EXPECT_EQ(alerts->shown()[0].informativeText, "Lid-closed protection stopped.");
    EXPECT_EQ(alerts->shown()[0].icon, platform::Alert::Icon::warning);
    EXPECT_EQ(alerts->shown()[0].symbolName, std::nullopt);
    EXPECT_EQ(alerts->shown()[1].informativeText, session.problem().value());
    // The two texts have to differ, or the check above could not tell which one was shown.
    EXPECT_NE(session.problem(), session.lidProblem());
    EXPECT_EQ(activations, 2);
}

TEST_F(StatusMenuBuilderTest, AboutSupportSettingsAndQuit) {
    build();
    item("aboutItem").trigger();
    ASSERT_EQ(about->shown.size(), 1u);
    EXPECT_EQ(about->shown[0].applicationName, "Zavrino");
    EXPECT_EQ(activations, 1);

    // Changed after the menu was built, so the languages must be read at the time of the click.
    // "fr" has no folder and leads to the address without one.
    localizations = {"ja", "en"};
    item("supportItem").trigger();
    localizations = {"fr"};
    item("supportItem").trigger();
    EXPECT_EQ(opener->opened, (std::vector<std::string>{"https://zavrino.quillmarsh.com/ja/support/",
                                                        "https://zavrino.quillmarsh.com/support/"}));

    item("settingsItem").trigger();  // nothing set yet: nothing happens
    int settingsOpened = 0;
    builder->onOpenSettings = [&] { ++settingsOpened; };
    item("settingsItem").trigger();
    EXPECT_EQ(settingsOpened, 1);

    item("quitItem").trigger();
    EXPECT_EQ(terminations, 1);
}

TEST(SupportAddressTest, TheLanguageFolderFollowsTheFirstPreferredLocalization) {
    struct Case {
        std::vector<std::string> localizations;
        const char* address;
    };
    // The first entry alone decides, so {"en", "ja"} gets no folder. The match is exact: "zh-Hant"
    // has a folder, while "zh-hant" and "es-MX" fall back to the plain address, as an empty list
    // does.
    const Case cases[] = {
        {{"zh-Hans"}, "https://zavrino.quillmarsh.com/zh/support/"},
        {{"zh-Hant", "en"}, "https://zavrino.quillmarsh.com/zh-hant/support/"},
        {{"zh-HK"}, "https://zavrino.quillmarsh.com/zh-hk/support/"},
        {{"ja"}, "https://zavrino.quillmarsh.com/ja/support/"},
        {{"ko"}, "https://zavrino.quillmarsh.com/ko/support/"},
        {{"es"}, "https://zavrino.quillmarsh.com/es/support/"},
        {{"en", "ja"}, "https://zavrino.quillmarsh.com/support/"},
        {{"fr"}, "https://zavrino.quillmarsh.com/support/"},
        {{"zh-hant"}, "https://zavrino.quillmarsh.com/support/"},
        {{"es-MX"}, "https://zavrino.quillmarsh.com/support/"},
        {{}, "https://zavrino.quillmarsh.com/support/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SupportAddress::url(c.localizations), c.address)
            << (c.localizations.empty() ? "none" : c.localizations.front());
}

TEST(SupportAddressTest, AnAddressThatCannotBeFormedIsNone) {
    // The second argument replaces the default base address. The three fail in different ways: a
    // space in the host, no scheme, and an unclosed bracket.
    EXPECT_EQ(SupportAddress::url({"ja"}, "https://exa mple.com/"), std::nullopt);
    EXPECT_EQ(SupportAddress::url({}, "support-site/"), std::nullopt);
    EXPECT_EQ(SupportAddress::url({}, "http://[bad/"), std::nullopt);
}

TEST(SymbolImageTest, EveryStopNoticeHasAKnownSymbolThatIsDrawn) {
    for (const SessionStopNotice& notice :
         {SessionStopNotice::lowBattery(5), SessionStopNotice::lowBattery(50),
          SessionStopNotice::timerEnded(), SessionStopNotice::switchedToBattery(),
          SessionStopNotice::thermalPressure()}) {
        // The name comes from a table apart from the drawings, so it is checked twice: that it is
        // known and that it yields an icon.
        const std::string name = StatusMenuBuilder::symbolName(notice);
        EXPECT_TRUE(SymbolImage::isKnown(name)) << name;
        EXPECT_FALSE(SymbolImage::icon(name).isNull()) << name;
    }
    EXPECT_FALSE(SymbolImage::icon("exclamationmark.triangle").isNull());
    // An unknown name gives a null icon and does not fail, so a misspelled name would otherwise go
    // unnoticed.
    EXPECT_TRUE(SymbolImage::icon("no.such.symbol").isNull());

    QAction action;
    // Applying a symbol stores its name beside the icon, which is how tests can ask for it.
    // Applying none must remove both, or a heading would keep the symbol of an earlier notice.
    SymbolImage::apply(action, "timer");
    EXPECT_EQ(SymbolImage::nameOf(action), "timer");
    EXPECT_FALSE(action.icon().isNull());
    SymbolImage::apply(action, std::nullopt);
    EXPECT_EQ(SymbolImage::nameOf(action), std::nullopt);
    EXPECT_TRUE(action.icon().isNull());
}

TEST(QtAlertPresenterSymbolTest, AnAlertWithASymbolShowsItInPlaceOfTheIcon) {
    std::optional<std::string> symbol;
    bool hasPixmap = false;
    // runModal blocks in its own event loop, so the inspection is queued beforehand and runs
    // inside that loop. The click at its end closes the box and lets runModal return.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        // Copied out here, because the box belongs to the presenter and is not available after the
        // call.
        symbol = SymbolImage::nameOf(*box);
        hasPixmap = !box->iconPixmap().isNull();
        box->buttons().front()->click();
    });
    platform::Alert alert;
    alert.message = "Zavrino deactivated";
    // No buttons are asked for, yet the box must offer one, since the code above clicks the first.
    alert.buttons = {};
    alert.symbolName = "thermometer.medium";
    platform::QtAlertPresenter().runModal(alert);
    EXPECT_EQ(symbol, "thermometer.medium");
    EXPECT_TRUE(hasPixmap);
}

TEST(QtAboutPanelTest, ShowsTheGivenNameAndTheBundlesVersion) {
    platform::PropertyDictionary values;
    // Differs from the name passed to show(), so the checks can tell which of the two was used.
    values.emplace("CFBundleName", "ZavrinoBundle");
    values.emplace("CFBundleShortVersionString", "1.0.0");
    values.emplace("CFBundleVersion", "1");
    platform::QtAboutPanel panel{platform::BundleInfo(values)};
    panel.show(platform::AboutPanelOptions{"Zavrino"});
    ASSERT_NE(panel.window(), nullptr);
    EXPECT_TRUE(panel.window()->isVisible());
    // A modal panel would block the application. This one is shown and control returns to the
    // caller.
    EXPECT_FALSE(panel.window()->isModal());
    EXPECT_EQ(panel.window()->text(), "Zavrino");
    // The short version comes first and the bundle version follows in brackets.
    EXPECT_EQ(panel.window()->informativeText(), "Version 1.0.0 (1)");
    QMessageBox* first = panel.window();
    // With no name given, the panel falls back to the bundle's own. The same window is reused and
    // its text replaced.
    panel.show(platform::AboutPanelOptions{});
    EXPECT_EQ(panel.window(), first) << "the same panel comes to the front";
    EXPECT_EQ(panel.window()->text(), "ZavrinoBundle");
    panel.window()->close();
}

TEST(QtAboutPanelTest, EscapeReturnTheCloseButtonAndTheWindowsCloseAllCloseIt) {
    // The application's icon is shared by all tests in the process, so the previous one is kept
    // and put back.
    const QIcon before = QApplication::windowIcon();
    QPixmap drawing(32, 32);
    drawing.fill(Qt::darkBlue);
    QApplication::setWindowIcon(QIcon(drawing));
    platform::QtAboutPanel panel{platform::BundleInfo(platform::PropertyDictionary{})};
    panel.show(platform::AboutPanelOptions{"Zavrino"});
    // Restored straight after show(), so the check below also requires the panel to have taken the
    // icon when it was shown.
    QApplication::setWindowIcon(before);
    ASSERT_NE(panel.window(), nullptr);
    EXPECT_FALSE(panel.window()->iconPixmap().isNull()) << "the application's icon";
    auto* close = panel.window()->findChild<QAbstractButton*>(QStringLiteral("closeButton"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->text(), "Close");

    using Close = std::function<void(QMessageBox&)>;
    // Escape and Return depend on the box's escape and default buttons, and the window's own close
    // must be accepted too. Each way is tried on its own, as one can break without the others.
    const std::pair<const char*, Close> ways[] = {
        {"Escape", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }},
        {"Return", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); }},
        {"the close button",
         [](QMessageBox& box) { box.findChild<QAbstractButton*>(QStringLiteral("closeButton"))->click(); }},
        {"the window's close", [](QMessageBox& box) { EXPECT_TRUE(box.close()); }},
    };
    for (const auto& [way, closeIt] : ways) {
        SCOPED_TRACE(way);
        // The previous way has closed the panel, so it is shown again first. That it can be shown
        // again is part of what is tested.
        panel.show(platform::AboutPanelOptions{"Zavrino"});
        ASSERT_TRUE(panel.window()->isVisible());
        closeIt(*panel.window());
        // window() is read after closing, so the panel has to hide its box and keep it.
        EXPECT_FALSE(panel.window()->isVisible());
    }
}

}  // namespace
}  // namespace zavrino
