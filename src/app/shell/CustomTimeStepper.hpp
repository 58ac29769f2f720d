#pragma once

#include <QWidget>

#include <functional>

class QToolButton;

namespace zavrino {

/// A pair of arrow buttons that step a whole number by one within a closed range; it shows no value
/// of its own (a number field beside it does). The owner keeps the value: `setValue` tells the
/// stepper where it stands, and a click reports the stepped value through `onStep`. The stepper never
/// reports a value outside its range. Main thread only.
class CustomTimeStepper : public QWidget {
    Q_OBJECT

  public:
    CustomTimeStepper(int lower, int upper, QWidget* parent = nullptr);

    int value() const { return value_; }
    /// Shows where the value stands: an arrow is disabled at its end of the range.
    void setValue(int value);

    /// Called with the value one step up or down after a click or an arrow key.
    std::function<void(int)> onStep;

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void step(int delta);

    int lower_;
    int upper_;
    int value_;
    QToolButton* up_;
    QToolButton* down_;
};

}  // namespace zavrino
