/*
 * Stacks a header label, a `FormPanel` and a footer label in one column and passes rows on to the
 * panel. The header is decided once, at construction, while the footer label always exists and is
 * shown or hidden as its text changes.
 */
#include "platform/qt/FormSection.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "platform/qt/FormPanel.hpp"
#include "platform/qt/TextStyle.hpp"

namespace zavrino::platform {

namespace {

// Header and footer line up with the text inside the panel, a little in from its edge.
constexpr int kTextInset = 8;

}  // namespace

FormSection::FormSection(const QString& header, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // With an empty header no label is made and `header_` stays null, so callers of `header()`
    // must allow for that.
    if (!header.isEmpty()) {
        header_ = new QLabel(header, this);
        header_->setObjectName(QStringLiteral("sectionHeader"));
        header_->setFont(TextStyle::weighted(QFont(font()), QFont::DemiBold));
        header_->setContentsMargins(kTextInset, 0, kTextInset, 0);
        column->addWidget(header_);
    }
    panel_ = new FormPanel(this);
    column->addWidget(panel_);
    footer_ = new QLabel(this);
    footer_->setObjectName(QStringLiteral("sectionFooter"));
    footer_->setFont(TextStyle::caption());
    footer_->setWordWrap(true);
    footer_->setContentsMargins(kTextInset, 0, kTextInset, 0);
    TextStyle::setSecondary(footer_);
    // Hidden until `setFooter` gives it text; a hidden widget takes neither height nor spacing in
    // the column.
    footer_->hide();
    column->addWidget(footer_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QWidget* FormSection::addRow(QWidget* row) {
    panel_->addRow(row);
    return row;
}

void FormSection::insertRow(int index, QWidget* row) {
    panel_->insertRow(index, row);
}

// Wraps the title and control in a row widget of their own, with a stretch between them that
// pushes the control to the trailing edge. The wrapper is returned, not the control, so hiding it
// removes the whole line and its separator.
QWidget* FormSection::addLabeledRow(const QString& title, QWidget* control) {
    auto* row = new QWidget(panel_);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(title, row);
    // A mnemonic in the title, such as "&Name", moves the focus to the control.
    label->setBuddy(control);
    line->addWidget(label);
    line->addStretch(1);
    control->setParent(row);
    line->addWidget(control);
    return addRow(row);
}

void FormSection::setFooter(const QString& text) {
    footer_->setText(text);
    footer_->setVisible(!text.isEmpty());
}

}  // namespace zavrino::platform
