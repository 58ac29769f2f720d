/*
 * Keeps sections in a vertical layout whose last item is a stretch, and each new section goes in
 * just ahead of it.
 */
#include "platform/qt/GroupedForm.hpp"

#include <QVBoxLayout>

#include "platform/qt/FormSection.hpp"

namespace zavrino::platform {

GroupedForm::GroupedForm(QWidget* parent) : QWidget(parent), sections_(new QVBoxLayout(this)) {
    sections_->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    sections_->setSpacing(kSectionSpacing);
    // `addSection` counts on this staying last: with two sections the count is 3, so the next goes
    // in at index 2.
    sections_->addStretch(1);
}

FormSection* GroupedForm::addSection(const QString& header) {
    return addSection(new FormSection(header, this));
}

FormSection* GroupedForm::addSection(FormSection* section) {
    section->setParent(this);
    // Before the closing stretch.
    sections_->insertWidget(sections_->count() - 1, section);
    return section;
}

}  // namespace zavrino::platform
