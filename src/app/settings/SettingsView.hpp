#pragma once

#include <map>

#include <QPointer>
#include <QWidget>

#include "app/settings/SettingsEnvironment.hpp"
#include "app/settings/SettingsTab.hpp"

class QButtonGroup;
class QToolButton;
class QWindow;

namespace zavrino {

class AdvancedSettingsView;
class GeneralSettingsView;
class ProtectionSettingsView;
class ShortcutSettingsView;
class StatisticsSettingsView;

/// The settings window: a tab bar of checkable buttons (symbol over title) and the selected tab's
/// page below it, 480 points wide. The window takes its size from the selected page alone (the
/// others are hidden, so a tall tab does not keep the window tall) and is titled by its tab. It starts
/// on General; the selection changes only when the person picks a tab.
///
/// The scene counts as active again each time the window becomes the active window after its first
/// showing; the tabs that follow the system then refresh. The window's own alerts handing activation
/// back do not count: a refresh started then could take the setup's operation slot from the operation
/// the person just confirmed. Main thread only.
class SettingsView final : public QWidget {
    Q_OBJECT

  public:
    explicit SettingsView(const SettingsEnvironment& environment, QWidget* parent = nullptr);
    ~SettingsView() override;

    SettingsTab selection() const { return selection_; }
    void select(SettingsTab tab);
    /// The tabs the window shows, in tab-bar order.
    std::vector<SettingsTab> tabs() const;
    QWidget* page(SettingsTab tab) const;
    QToolButton* tabButton(SettingsTab tab) const;
    GeneralSettingsView* general() const { return general_; }
    ShortcutSettingsView* shortcuts() const { return shortcuts_; }
    AdvancedSettingsView* advanced() const { return advanced_; }
    ProtectionSettingsView* protection() const { return protection_; }
    StatisticsSettingsView* statistics() const { return statistics_; }

    /// The scene became active again: the tabs that follow the system read it again.
    void sceneDidBecomeActive();
    /// The application's focus window is now `focus` (none: another application has it).
    void focusWindowChanged(QWindow* focus);

  signals:
    /// The window was closed; its content is not used again.
    void closed();
    /// The scene became active again (after `sceneDidBecomeActive` ran).
    void sceneActivated();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void addPage(SettingsTab tab, QWidget* page);

    SettingsTab selection_ = SettingsTab::general;
    std::map<SettingsTab, QWidget*> pages_;
    std::map<SettingsTab, QToolButton*> buttons_;
    QButtonGroup* tabGroup_ = nullptr;
    QWidget* tabBar_ = nullptr;
    GeneralSettingsView* general_ = nullptr;
    ShortcutSettingsView* shortcuts_ = nullptr;
    AdvancedSettingsView* advanced_ = nullptr;
    ProtectionSettingsView* protection_ = nullptr;
    StatisticsSettingsView* statistics_ = nullptr;
    /// The last window that had the focus, none before any.
    QPointer<QWindow> lastFocus_;
    bool activatedOnce_ = false;
};

}  // namespace zavrino
