#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <QWindow>

#include <memory>

#include "../lidwake/LidWakeCoordinatorTestFixture.hpp"
#include "FakePowerSources.hpp"
#include "ScriptedAlertPresenter.hpp"
#include "SettingsEnvironmentFixture.hpp"
#include "app/settings/AdvancedSettingsView.hpp"
#include "app/settings/SettingsView.hpp"
#include "app/setup/settings/LidWakeSettingsSection.hpp"

namespace zavrino {
namespace {

/// The whole settings window over the real setup (a scripted service behind it) and the real
/// coordinator, on the manual executor. The focus moves between real windows, so the window finds out
/// that it became active as it does in use.
class LidWakeSettingsSectionActivationTest : public testing::LidWakeCoordinatorTestFixture {
  protected:
    ~LidWakeSettingsSectionActivationTest() override {
        window.reset();
        other.reset();
        executor.runUntilIdle();
    }

    /// What the window is built from: this fixture's models, and a build without updates.
    SettingsEnvironment environment() {
        SettingsEnvironment environment;
        environment.executor = &executor;
        environment.preferences = preferences;
        environment.session = controller;
        environment.updater = AppUpdater::create(executor, platform::BundleInfo(), {}, *alerts);
        environment.lidWakeSetup = setup;
        environment.lidWakeCoordinator = [this] { return coordinator; };
        environment.loginItems = &loginItems;
        environment.serviceManagement = &loginItems;
        environment.powerSources = &power;
        environment.alerts = alerts;
        environment.calendar = platform::Calendar(platform::TimeZone::utc());
        return environment;
    }

    /// Opens the settings window on Advanced, in front.
    void open() {
        window = std::make_unique<SettingsView>(environment());
        window->select(SettingsTab::advanced);
        window->show();
        focus(*window);
    }

    /// Brings `target` to the front and lets the windows and the setup act on it.
    void focus(QWidget& target) {
        target.activateWindow();
        QApplication::processEvents();
        executor.runUntilIdle();
        QApplication::processEvents();
        ASSERT_EQ(QGuiApplication::focusWindow(), target.windowHandle());
    }

    QString statusText() const {
        auto* status = window->findChild<QWidget*>(QStringLiteral("lidWakeStatus"));
        return status != nullptr ? status->accessibleName() : QString();
    }

    testing::FakeLoginItems loginItems;
    testing::FakePowerSources power;
    std::shared_ptr<platform::ScriptedAlertPresenter> alerts =
        std::make_shared<platform::ScriptedAlertPresenter>();
    std::unique_ptr<SettingsView> window;
    /// Another window of the application, which takes the focus while the person is elsewhere.
    std::unique_ptr<QWidget> other = std::make_unique<QWidget>();
};

TEST_F(LidWakeSettingsSectionActivationTest, TheSectionReadsTheServiceAgainEachTimeTheWindowBecomesActive) {
    setRequested(true);
    makeServiceReady();
    make();
    open();
    ASSERT_NE(window->advanced()->lidWakeSection(), nullptr);
    const int shown = refreshes();
    EXPECT_EQ(statusText(), "Background service ready");

    // Elsewhere, the person withdraws the approval; the open window cannot tell until it is active again.
    service->forcedStatus = platform::ServiceStatus::requiresApproval;
    other->show();
    ASSERT_NO_FATAL_FAILURE(focus(*other));
    EXPECT_EQ(refreshes(), shown);
    EXPECT_EQ(statusText(), "Background service ready");

    ASSERT_NO_FATAL_FAILURE(focus(*window));
    EXPECT_EQ(refreshes(), shown + 1);
    EXPECT_EQ(setup->state(), LidWakeSetup::State::needsApproval);
    EXPECT_EQ(statusText(), "Waiting for your approval");

    // The approval is given again; the window shows it as soon as it is back in front.
    ASSERT_NO_FATAL_FAILURE(focus(*other));
    service->forcedStatus.reset();
    ASSERT_NO_FATAL_FAILURE(focus(*window));
    EXPECT_EQ(refreshes(), shown + 2);
    EXPECT_EQ(statusText(), "Background service ready");

    // On another tab the section is hidden and does not read the service.
    window->select(SettingsTab::general);
    ASSERT_NO_FATAL_FAILURE(focus(*other));
    ASSERT_NO_FATAL_FAILURE(focus(*window));
    EXPECT_EQ(refreshes(), shown + 2);
}

}  // namespace
}  // namespace zavrino
