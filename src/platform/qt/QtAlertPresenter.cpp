/*
 * Builds a message box from an `Alert`, runs it until it closes and turns the result into an index
 * into the alert's buttons. The `buttons` vector holds the created buttons in the alert's order,
 * and both the default and Escape choices and the answer go through it.
 */
#include "platform/qt/QtAlertPresenter.hpp"

#include "platform/qt/SymbolImage.hpp"

#include <QAbstractButton>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include <vector>

namespace zavrino::platform {

namespace {

QMessageBox::Icon iconOf(Alert::Icon icon) {
    switch (icon) {
        case Alert::Icon::informational:
            return QMessageBox::Information;
        case Alert::Icon::critical:
            return QMessageBox::Critical;
        case Alert::Icon::warning:
            break;
    }
    return QMessageBox::Warning;
}

}  // namespace

std::size_t QtAlertPresenter::runModal(const Alert& alert) {
    QMessageBox box;
    box.setObjectName(QStringLiteral("zavrinoAlert"));
    box.setIcon(iconOf(alert.icon));
    // A known symbol replaces the standard icon set above; an unknown name leaves that icon in
    // place.
    if (alert.symbolName && SymbolImage::isKnown(*alert.symbolName)) {
        box.setIconPixmap(SymbolImage::icon(*alert.symbolName).pixmap(64, 64));
        box.setProperty(SymbolImage::kNameProperty, QString::fromStdString(*alert.symbolName));
    }
    box.setText(QString::fromStdString(alert.message));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    box.setWindowTitle(QString());

    // One role for all buttons keeps them in the order given.
    std::vector<QPushButton*> buttons;
    for (const auto& title : alert.buttons)
        buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::ActionRole));
    // An alert without buttons still gets one to close it, and pressing it returns 0.
    if (buttons.empty()) {
        buttons.push_back(box.addButton(QMessageBox::Ok));
        // Its title alone: the style's stock picture would sit glued to it.
        buttons.back()->setIcon(QIcon());
    }
    // An index that is absent or past the end is ignored: with two buttons, 2 is not valid.
    auto valid = [&](const std::optional<std::size_t>& index) { return index && *index < buttons.size(); };
    if (valid(alert.defaultButton))
        box.setDefaultButton(buttons[*alert.defaultButton]);
    if (valid(alert.escapeButton))
        box.setEscapeButton(buttons[*alert.escapeButton]);

    // The application comes to the front, whatever else is active.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    // Window flags have to be set before this, because changing them on a shown widget hides it.
    box.show();
    box.raise();
    box.activateWindow();
    box.exec();

    // Matched by pointer, so the third title's button answers 2. When no button matches, the
    // fallbacks below still give the caller an index.
    QAbstractButton* clicked = box.clickedButton();
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (buttons[i] == clicked)
            return i;
    if (valid(alert.escapeButton))
        return *alert.escapeButton;
    if (valid(alert.defaultButton))
        return *alert.defaultButton;
    return 0;
}

}  // namespace zavrino::platform
