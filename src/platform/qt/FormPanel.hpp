#pragma once

#include <QWidget>

class QVBoxLayout;

namespace zavrino::platform {

/// The rounded panel of a grouped form's section: its rows stacked on the base colour of the palette,
/// with a thin separator between each two rows that are shown (hidden rows take no place and draw no
/// separator).
class FormPanel : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kRadius = 8;
    static constexpr int kHorizontalPadding = 12;
    static constexpr int kVerticalPadding = 4;
    static constexpr int kRowSpacing = 9;

    explicit FormPanel(QWidget* parent = nullptr);

    /// Adds `row` at the end (or before the row at `index`); the panel takes it over.
    void addRow(QWidget* row);
    void insertRow(int index, QWidget* row);
    QVBoxLayout* rowLayout() const { return rows_; }
    /// The rows shown now, top to bottom.
    QList<QWidget*> visibleRows() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

  private:
    QVBoxLayout* rows_;
};

}  // namespace zavrino::platform
