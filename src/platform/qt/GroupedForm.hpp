#pragma once

#include <QString>
#include <QWidget>

class QVBoxLayout;

namespace zavrino::platform {

class FormSection;

/// A settings tab's content in the grouped style: its sections stacked top to bottom with room
/// between them, each a `FormSection`. Space left over stays below the last section.
class GroupedForm : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kMargin = 20;
    static constexpr int kSectionSpacing = 14;

    explicit GroupedForm(QWidget* parent = nullptr);

    /// Adds a new section with `header` (none when empty) at the end and answers it.
    FormSection* addSection(const QString& header = {});
    /// Adds `section` (a section of the caller's making) at the end and answers it; the form takes it over.
    FormSection* addSection(FormSection* section);

  private:
    QVBoxLayout* sections_;
};

}  // namespace zavrino::platform
