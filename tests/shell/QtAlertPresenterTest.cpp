/*
 * Drives real message boxes through QtAlertPresenter and checks what they show and which button
 * index comes back. Because runModal blocks in its own event loop, runWith queues an action
 * beforehand that finds the open box and clicks or types in it; anything a test wants to inspect
 * is copied out from inside that action. A temporary application style that asks for icons on
 * dialog buttons is used to check that the alert and the About panel still show plain titles.
 */
#include "platform/qt/QtAlertPresenter.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>

#include "platform/qt/QtAboutPanel.hpp"

namespace zavrino::platform {
namespace {

Alert quitAlert() {
    Alert alert;
    alert.message = "Quit and stop keeping awake?";
    alert.informativeText = "Keep-awake is enabled. Quitting will turn it off.";
    alert.buttons = {"Cancel", "Quit and Stop"};
    alert.defaultButton = 0;
    alert.escapeButton = 0;
    return alert;
}

// Runs `act` on the alert once it is up, from inside its event loop.
std::size_t runWith(const Alert& alert, std::function<void(QMessageBox&)> act) {
    // Has to be queued before runModal, which doesn't return until the box closes. The zero timer
    // fires once the box's event loop runs, when the box is the active modal widget. An action
    // that leaves the box open would block the test.
    QTimer::singleShot(0, [act] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        act(*box);
    });
    QtAlertPresenter presenter;
    return presenter.runModal(alert);
}

QList<QString> titlesLeftToRight(QMessageBox& box) {
    auto buttons = box.buttons();
    // The order of QMessageBox::buttons() need not be the order on screen, so the buttons are
    // sorted by their x position. The strict comparison below also catches buttons that share one
    // position because they were not laid out.
    std::sort(buttons.begin(), buttons.end(),
              [](QAbstractButton* a, QAbstractButton* b) { return a->x() < b->x(); });
    QList<QString> titles;
    for (int i = 0; i < buttons.size(); ++i) {
        if (i > 0) {
            EXPECT_LT(buttons[i - 1]->x(), buttons[i]->x()) << "buttons laid out side by side";
        }
        titles.push_back(buttons[i]->text());
    }
    return titles;
}

TEST(QtAlertPresenterTest, ShowsTheAlertAsGivenAndAnswersTheClickedButton) {
    QString text, informative;
    QList<QString> titles;
    std::size_t chosen = runWith(quitAlert(), [&](QMessageBox& box) {
        text = box.text();
        informative = box.informativeText();
        titles = titlesLeftToRight(box);
        for (auto* button : box.buttons())
            if (button->text() == "Quit and Stop")
                button->click();
    });
    // The answer is the position in the alert's own button list, where "Quit and Stop" is 1, and
    // not a Qt button code.
    EXPECT_EQ(chosen, 1u);
    EXPECT_EQ(text, "Quit and stop keeping awake?");
    EXPECT_EQ(informative, "Keep-awake is enabled. Quitting will turn it off.");
    EXPECT_EQ(titles, (QList<QString>{"Cancel", "Quit and Stop"}));
}

/// A style with stock pictures on dialog buttons, as desktop themes that ask for them have it.
class ButtonIconsStyle final : public QProxyStyle {
  public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

/// While it lasts, the application's style is its own with stock pictures on dialog buttons.
class WithButtonIcons {
  public:
    // The application takes ownership of the style set here, and the proxy owns the base style it
    // wraps. The style to return to is therefore kept by name and created anew.
    WithButtonIcons() { QApplication::setStyle(new ButtonIconsStyle(QStyleFactory::create(previous_))); }
    ~WithButtonIcons() { QApplication::setStyle(previous_); }
    WithButtonIcons(const WithButtonIcons&) = delete;
    WithButtonIcons& operator=(const WithButtonIcons&) = delete;

  private:
    // Read before the constructor's body replaces the style, since members are initialised first.
    QString previous_ = QApplication::style()->name();
};

bool anyWithIcon(const QList<QAbstractButton*>& buttons) {
    return std::any_of(buttons.begin(), buttons.end(),
                       [](QAbstractButton* button) { return !button->icon().isNull(); });
}

TEST(QtAlertPresenterTest, DialogButtonsShowTheirTitleWithoutAStockPicture) {
    const WithButtonIcons style;

    Alert alert;
    alert.message = "Session stopped";
    QList<QString> titles;
    // Starts as true so that the check below fails if the action never ran.
    bool withIcon = true;
    const std::size_t chosen = runWith(alert, [&](QMessageBox& box) {
        titles = titlesLeftToRight(box);
        withIcon = anyWithIcon(box.buttons());
        box.buttons().constFirst()->click();
    });
    // The alert names no buttons, so a single "OK" appears and counts as index 0.
    EXPECT_EQ(chosen, 0u);
    EXPECT_EQ(titles, (QList<QString>{"OK"}));
    EXPECT_FALSE(withIcon) << "the alert's OK";

    // The panel's show returns while its window is still up, so the window is examined directly
    // instead of through runWith.
    QtAboutPanel panel{BundleInfo(PropertyDictionary{})};
    panel.show(AboutPanelOptions{"Zavrino"});
    ASSERT_NE(panel.window(), nullptr);
    EXPECT_FALSE(anyWithIcon(panel.window()->buttons())) << "the About panel's Close";
    panel.window()->close();
}

TEST(QtAlertPresenterTest, ReturnAndEscapeChooseTheirButtons) {
    struct Case {
        const char* name;
        std::optional<std::size_t> defaultButton;
        std::optional<std::size_t> escapeButton;
        Qt::Key key;
        std::size_t expected;
    };
    // The third row gives Return and Escape the same button, and the last swaps the roles, so the
    // answer must follow the alert's settings and not the order of the buttons.
    const Case cases[] = {
        {"Return on the first", 0, 1, Qt::Key_Return, 0},
        {"Escape on the second", 0, 1, Qt::Key_Escape, 1},
        {"Return and Escape on the same button", 0, 0, Qt::Key_Escape, 0},
        {"Return on the second", 1, 0, Qt::Key_Return, 1},
    };
    for (const auto& c : cases) {
        Alert alert;
        alert.message = "Zavrino couldn't confirm cleanup";
        alert.buttons = {"Try Again", "Cancel"};
        alert.defaultButton = c.defaultButton;
        alert.escapeButton = c.escapeButton;
        std::size_t chosen = runWith(alert, [&](QMessageBox& box) { QTest::keyClick(&box, c.key); });
        EXPECT_EQ(chosen, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace zavrino::platform
