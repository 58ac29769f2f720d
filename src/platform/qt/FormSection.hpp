#pragma once

#include <QString>
#include <QWidget>

class QLabel;

namespace zavrino::platform {

class FormPanel;

/// One section of a grouped form: an optional header above, the rows in a rounded panel, and an
/// optional footer below in the caption style and the secondary colour, wrapped over as many lines
/// as it needs. The header is "sectionHeader" and the footer "sectionFooter" to tests.
class FormSection : public QWidget {
    Q_OBJECT

  public:
    explicit FormSection(const QString& header = {}, QWidget* parent = nullptr);

    /// Adds `row` to the panel and answers it.
    QWidget* addRow(QWidget* row);
    void insertRow(int index, QWidget* row);
    /// A row with `title` at the leading edge and `control` at the trailing edge, added to the panel.
    QWidget* addLabeledRow(const QString& title, QWidget* control);
    /// Sets the footer; an empty text removes it.
    void setFooter(const QString& text);

    QLabel* header() const { return header_; }
    QLabel* footer() const { return footer_; }
    FormPanel* panel() const { return panel_; }

  private:
    QLabel* header_ = nullptr;
    FormPanel* panel_ = nullptr;
    QLabel* footer_ = nullptr;
};

}  // namespace zavrino::platform
