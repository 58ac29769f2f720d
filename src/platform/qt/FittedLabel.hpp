#pragma once

#include <QLabel>

namespace zavrino::platform {

/// A one-line label whose text shrinks to the label's width, down to `minimumScale` of its font, and
/// is cut with an ellipsis only below that (see `FittedText`). Its text, font, colour and alignment are
/// a `QLabel`'s, so it reads like one to tests and assistive technology; layouts may give it less
/// width than its text asks.
class FittedLabel : public QLabel {
    Q_OBJECT

  public:
    explicit FittedLabel(double minimumScale, QWidget* parent = nullptr);
    FittedLabel(const QString& text, double minimumScale, QWidget* parent = nullptr);

    double minimumScale() const { return minimumScale_; }
    /// The text as drawn at the current width (elided or not) and the font it is drawn in.
    QString shownText() const;
    QFont shownFont() const;

    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double minimumScale_;
};

}  // namespace zavrino::platform
