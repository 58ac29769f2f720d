#include "platform/qt/FormScrollArea.hpp"

#include <QEvent>
#include <QLayout>

#include <algorithm>

#include "platform/qt/GroupedForm.hpp"

namespace zavrino::platform {

FormScrollArea::FormScrollArea(GroupedForm* form, QWidget* parent) : QScrollArea(parent), form_(form) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    // The layout's minimum height counts wrapped lines at their narrowest, far taller than the form is
    // at its width; ignored, the area sizes the form by its height for that width alone.
    form_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    // Above and below, the room of a section gap: the tab's fixed height goes to the sections.
    form_->layout()->setContentsMargins(GroupedForm::kMargin, GroupedForm::kSectionSpacing,
                                        GroupedForm::kMargin, GroupedForm::kSectionSpacing);
    setWidget(form_);
}

bool FormScrollArea::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Resize) {
        // What the viewport lacks of the area's width is the scroll bar's.
        const int bar = contentsRect().width() - viewport()->width();
        const int trailing = std::max(0, GroupedForm::kMargin - bar);
        QMargins margins = form_->layout()->contentsMargins();
        if (margins.right() != trailing) {
            margins.setRight(trailing);
            form_->layout()->setContentsMargins(margins);
        }
    }
    return QScrollArea::viewportEvent(event);
}

}  // namespace zavrino::platform
