#pragma once

#include <QScrollArea>

namespace zavrino::platform {

class GroupedForm;

/// A grouped form in a scroll area of a fixed height. The form is exactly as tall as its content at
/// the width it has (taller only to fill the area), so the scroll bar shows only when something is
/// hidden and scrolling ends at the last section's margin, which is a section gap above and below. While the
/// scroll bar shows it sits in the form's trailing margin, so the sections keep the same distance from both
/// edges. Main thread only.
class FormScrollArea final : public QScrollArea {
    Q_OBJECT

  public:
    explicit FormScrollArea(GroupedForm* form, QWidget* parent = nullptr);

    GroupedForm* form() const { return form_; }

  protected:
    bool viewportEvent(QEvent* event) override;

  private:
    GroupedForm* form_;
};

}  // namespace zavrino::platform
