/*
 * Small helpers that build sections, footers, switch rows and secondary labels from stock Qt
 * widgets and append them to the layout the caller passes in. The returned pointers let the caller
 * connect or update the widgets.
 */
#include "app/settings/PlainForm.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>

#include "foundation/Localized.hpp"
#include "platform/qt/TextStyle.hpp"

namespace zavrino::settingsform {

QString text(std::string_view key) {
    return QString::fromStdString(localized(key));
}

Section addSection(QBoxLayout& page, const QString& header) {
    Section section;
    section.box = new QGroupBox(header);
    // Passing the box to the constructor installs the layout on it, so widgets added to rows
    // become children of the box.
    section.rows = new QVBoxLayout(section.box);
    page.addWidget(section.box);
    return section;
}

QLabel* secondaryLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    platform::TextStyle::setSecondary(label);
    label->setWordWrap(true);
    return label;
}

QLabel* addFooter(QBoxLayout& page, const QString& text) {
    // Created without a parent; adding it to the page's layout hands it to the widget that layout
    // manages.
    auto* footer = secondaryLabel(text, platform::TextStyle::caption());
    footer->setContentsMargins(8, 0, 8, 6);
    page.addWidget(footer);
    return footer;
}

QCheckBox* addSwitch(QBoxLayout& rows, const QString& title, const char* objectName) {
    auto* box = new QCheckBox(title);
    box->setObjectName(QString::fromLatin1(objectName));
    rows.addWidget(box);
    return box;
}

}  // namespace zavrino::settingsform
