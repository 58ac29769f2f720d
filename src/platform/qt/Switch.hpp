#pragma once

#include <QAbstractButton>

namespace zavrino::platform {

/// An on/off switch for a settings row: the title at the leading edge and a rounded track with a
/// round knob at the trailing edge, in the palette's colours (the track takes the highlight colour
/// while on). A checkable button underneath, so keys (Space), focus, the disabled state and
/// accessibility come with it; the whole row toggles it.
///
/// Like every checkable button it flips itself when clicked, before `clicked(bool)` is emitted. A
/// switch that shows a model's value handles `clicked` by writing the new value and then setting the
/// model's value back with `showValue`, so it never shows a value the model refused.
class Switch : public QAbstractButton {
    Q_OBJECT

  public:
    static constexpr int kTrackWidth = 26;
    static constexpr int kTrackHeight = 15;

    explicit Switch(const QString& title, QWidget* parent = nullptr);

    /// Shows `on` without emitting anything (no `toggled`, no `clicked`).
    void showValue(bool on);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;
};

}  // namespace zavrino::platform
