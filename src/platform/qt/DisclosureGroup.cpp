/*
 * Toggles a content area under a clickable header. Clicks on the chevron arrive by signal and
 * those on the label through an event filter; both end in `setExpanded`, which alone changes the
 * state, the arrow and the content's visibility together.
 */
#include "platform/qt/DisclosureGroup.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace zavrino::platform {

DisclosureGroup::DisclosureGroup(QWidget* label, QWidget* parent)
    : QWidget(parent), chevron_(new QToolButton(this)), label_(label), content_(new QWidget(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    auto* top = new QHBoxLayout();
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(4);
    chevron_->setObjectName(QStringLiteral("disclosureButton"));
    chevron_->setAutoRaise(true);
    chevron_->setArrowType(Qt::RightArrow);
    // This width of 16 and the row's spacing of 4 add up to the content's left margin of 20, so
    // change them together.
    chevron_->setFixedSize(16, 16);
    chevron_->setFocusPolicy(Qt::StrongFocus);
    top->addWidget(chevron_, 0, Qt::AlignVCenter);
    label_->setParent(this);
    // The label may be any widget, so its clicks are caught from outside instead of through a
    // signal.
    label_->installEventFilter(this);
    label_->setCursor(Qt::PointingHandCursor);
    top->addWidget(label_, 1);
    column->addLayout(top);

    contentLayout_ = new QVBoxLayout(content_);
    // The content lines up with the label, past the chevron.
    contentLayout_->setContentsMargins(20, 0, 0, 2);
    contentLayout_->setSpacing(4);
    // Must match the initial `expanded_` of false, as `setExpanded(false)` would return early and
    // hide nothing.
    content_->hide();
    column->addWidget(content_);

    connect(chevron_, &QToolButton::clicked, this, [this] { setExpanded(!expanded_); });
}

void DisclosureGroup::setAccessibleTitle(const QString& title) {
    label_->setAccessibleName(title);
    chevron_->setAccessibleName(title);
}

bool DisclosureGroup::isExpanded() const {
    return expanded_;
}

void DisclosureGroup::setExpanded(bool expanded) {
    // An unchanged state emits nothing, so a slot that sets the same value back does not loop.
    if (expanded == expanded_)
        return;
    expanded_ = expanded;
    chevron_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    content_->setVisible(expanded);
    emit expandedChanged(expanded);
}

bool DisclosureGroup::eventFilter(QObject* watched, QEvent* event) {
    if (watched == label_ && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        setExpanded(!expanded_);
        // Consumes the release, so the label itself does not handle it.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace zavrino::platform
