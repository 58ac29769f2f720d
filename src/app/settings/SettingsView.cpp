/*
 * Builds the tab bar and its pages up front and switches between them by hiding all but one, so a
 * page keeps its state while another is selected. `addPage` fills `pages_` and `buttons_`
 * together, and the other methods look tabs up there, which is why a tab that was never added is
 * simply ignored. Focus changes of the whole application arrive in `focusWindowChanged`, which
 * decides whether this window has become active again and, if so, has the pages that follow the
 * system refresh. Closing only emits `closed`; deleting the window is left to its owner.
 */
#include "app/settings/SettingsView.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include "app/settings/AdvancedSettingsView.hpp"
#include "app/settings/GeneralSettingsView.hpp"
#include "app/settings/ProtectionSettingsView.hpp"
#include "app/settings/ShortcutSettingsView.hpp"
#include "app/settings/StatisticsSettingsView.hpp"
#include "platform/qt/SymbolImage.hpp"

namespace zavrino {

namespace {

constexpr int kPageWidth = 480;
constexpr int kBottomPadding = 5;

/// Whether `window` shows one of the application's alerts.
bool isAlert(QWindow* window) {
    // Null when no window had the focus before.
    if (window == nullptr)
        return false;
    // A `QWindow` does not name the widget it shows, so the top-level widgets are searched for the
    // one that owns it. Only a message box counts as an alert.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->windowHandle() == window)
            return qobject_cast<QMessageBox*>(widget) != nullptr;
    }
    return false;
}

}  // namespace

SettingsView::SettingsView(const SettingsEnvironment& environment, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("settingsWindow"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, kBottomPadding);
    root->setSpacing(0);
    // The window is always exactly as large as what it shows: the tab bar and the selected page.
    root->setSizeConstraint(QLayout::SetFixedSize);

    tabBar_ = new QWidget;
    tabBar_->setObjectName(QStringLiteral("tabBar"));
    auto* bar = new QHBoxLayout(tabBar_);
    bar->setContentsMargins(8, 6, 8, 4);
    bar->setSpacing(2);
    // This stretch and the one after the last page centre the buttons between them. `addPage`
    // appends to the bar, so the second can be added only once all pages are in.
    bar->addStretch(1);
    tabGroup_ = new QButtonGroup(this);
    tabGroup_->setExclusive(true);
    root->addWidget(tabBar_);
    auto* rule = new QFrame;
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    root->addWidget(rule);

    general_ = new GeneralSettingsView(environment);
    addPage(SettingsTab::general, general_);
    shortcuts_ = new ShortcutSettingsView(environment);
    addPage(SettingsTab::shortcuts, shortcuts_);
    advanced_ = new AdvancedSettingsView(environment);
    addPage(SettingsTab::advanced, advanced_);
    // Both pointers are dereferenced here, so the environment must carry them.
    protection_ = new ProtectionSettingsView(environment.preferences, environment.notifications,
                                             *environment.powerSources, *environment.executor);
    addPage(SettingsTab::protection, protection_);
    // Without a store the tab is left out altogether: the window has four tabs and `statistics_`
    // stays null.
    if (environment.statistics) {
        statistics_ = new StatisticsSettingsView(environment.statistics, *environment.executor,
                                                 *environment.alerts, environment.calendar);
        statistics_->setFixedHeight(StatisticsSettingsView::kHeight);
        addPage(SettingsTab::statistics, statistics_);
    }
    bar->addStretch(1);

    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &SettingsView::focusWindowChanged);
    select(SettingsTab::general);
}

SettingsView::~SettingsView() = default;

// Buttons and pages stand in the order of the calls, while `tabs` follows the enum, so the
// constructor has to add pages in enum order for the two to agree.
void SettingsView::addPage(SettingsTab tab, QWidget* page) {
    const SettingsTabItem& item = settingsTabItem(tab);
    auto* button = new QToolButton;
    // Made from the untranslated title, so the name is the same in every language: "General" gives
    // "GeneralTab".
    button->setObjectName(QString::fromUtf8(item.title.data(), static_cast<qsizetype>(item.title.size())) +
                          QStringLiteral("Tab"));
    button->setCheckable(true);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setIconSize(QSize(22, 22));
    button->setMinimumWidth(72);
    button->setText(QString::fromStdString(item.localizedTitle()));
    button->setIcon(platform::SymbolImage::icon(item.symbol));
    button->setProperty(platform::SymbolImage::kNameProperty,
                        QString::fromUtf8(item.symbol.data(), static_cast<qsizetype>(item.symbol.size())));
    tabGroup_->addButton(button);
    static_cast<QHBoxLayout*>(tabBar_->layout())->addWidget(button);
    connect(button, &QToolButton::clicked, this, [this, tab] { select(tab); });
    buttons_[tab] = button;

    page->setFixedWidth(kPageWidth);
    // Hidden before it joins the layout, as a hidden page takes no room there and so does not
    // count towards the window's size.
    page->hide();
    layout()->addWidget(page);
    pages_[tab] = page;
}

std::vector<SettingsTab> SettingsView::tabs() const {
    std::vector<SettingsTab> shown;
    // The map is sorted by its key, which yields the enum's order.
    for (const auto& [tab, page] : pages_)
        shown.push_back(tab);
    return shown;
}

QWidget* SettingsView::page(SettingsTab tab) const {
    const auto found = pages_.find(tab);
    return found == pages_.end() ? nullptr : found->second;
}

QToolButton* SettingsView::tabButton(SettingsTab tab) const {
    const auto found = buttons_.find(tab);
    return found == buttons_.end() ? nullptr : found->second;
}

void SettingsView::select(SettingsTab tab) {
    // Also protects the lookups below, since `operator[]` would add a null entry for an unknown
    // tab.
    if (!page(tab))
        return;
    selection_ = tab;
    // The others go first, so that two pages never add up to one tall window.
    for (const auto& [each, page] : pages_) {
        if (each != tab)
            page->hide();
    }
    pages_[tab]->show();
    // Needed when the selection comes from code and not from a click. The exclusive group unchecks
    // the previous button, and `setChecked` does not emit `clicked`, so this does not call itself.
    buttons_[tab]->setChecked(true);
    setWindowTitle(QString::fromStdString(settingsTabItem(tab).localizedTitle()));
}

void SettingsView::sceneDidBecomeActive() {
    general_->sceneDidBecomeActive();
    advanced_->sceneDidBecomeActive();
    protection_->sceneDidBecomeActive();
    emit sceneActivated();
}

void SettingsView::focusWindowChanged(QWindow* focus) {
    if (focus == nullptr)
        return;  // another application: what had the focus before still counts
    QWindow* own = windowHandle();
    // Copied before it is overwritten, and for every window of the application, so that an alert
    // is remembered when the focus returns. Window, alert, window: the previous one is the alert
    // and nothing is refreshed. Window, another application, window: the null in between was
    // skipped, the previous one is this window itself, and the tabs refresh.
    const QPointer<QWindow> previous = lastFocus_;
    lastFocus_ = focus;
    if (own == nullptr || focus != own)
        return;
    if (!activatedOnce_) {
        activatedOnce_ = true;  // the first showing
        return;
    }
    if (!isAlert(previous))
        sceneDidBecomeActive();
}

void SettingsView::keyPressEvent(QKeyEvent* event) {
    // The desktop's Close keys (Ctrl+W) close the window, also where no window manager draws a frame;
    // whatever has the focus passes them on to here.
    if (event->matches(QKeySequence::Close)) {
        // Goes through `closeEvent`, so `closed` is emitted just as when the window is closed by
        // its frame.
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsView::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // A close that was refused leaves the window in use, so it must not be announced.
    if (event->isAccepted())
        emit closed();
}

}  // namespace zavrino
