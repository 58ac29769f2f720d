/*
 * Turns arrow clicks and the Up and Down keys into single steps that all pass through step. That
 * method clamps the result, lets setValue store it and update the arrows, and then calls onStep.
 * setValue never calls onStep, so an owner may call it from that callback without starting a loop.
 */
#include "app/shell/CustomTimeStepper.hpp"

#include <QKeyEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace zavrino {

namespace {
QToolButton* arrowButton(Qt::ArrowType arrow, const QString& name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setArrowType(arrow);
    button->setAutoRepeat(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedSize(20, 14);
    return button;
}
}  // namespace

CustomTimeStepper::CustomTimeStepper(int lower, int upper, QWidget* parent)
    : QWidget(parent),
      lower_(lower),
      upper_(upper),
      value_(lower),
      up_(arrowButton(Qt::UpArrow, QStringLiteral("stepUp"), this)),
      down_(arrowButton(Qt::DownArrow, QStringLiteral("stepDown"), this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(up_);
    layout->addWidget(down_);
    // The buttons take no focus, so the arrow keys reach keyPressEvent here.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(up_, &QToolButton::clicked, this, [this] { step(1); });
    connect(down_, &QToolButton::clicked, this, [this] { step(-1); });
    setValue(lower);
}

void CustomTimeStepper::setValue(int value) {
    // Stored unclamped: with a range of 0 to 59, 75 disables the up arrow, and one step down gives
    // 59, not 74.
    value_ = value;
    up_->setEnabled(value_ < upper_);
    down_->setEnabled(value_ > lower_);
}

void CustomTimeStepper::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Up) {
        step(1);
    } else if (event->key() == Qt::Key_Down) {
        step(-1);
    } else {
        QWidget::keyPressEvent(event);
    }
}

void CustomTimeStepper::step(int delta) {
    // A value that stands outside the range (before the owner clamped it) steps back into it.
    int next = std::clamp(value_ + delta, lower_, upper_);
    // Keys still arrive when an arrow is disabled, so a step at the end of the range stops here
    // unreported.
    if (next == value_)
        return;
    setValue(next);
    if (onStep)
        onStep(next);
}

}  // namespace zavrino
