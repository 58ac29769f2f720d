#pragma once

#include <QPushButton>

namespace zavrino::platform {

/// A push button of a settings form: the toolkit's button with the room around its title that the
/// desktop's buttons give it. The toolkit's own size leaves only a few pixels between the title and
/// the border. Main thread only.
class FormButton : public QPushButton {
    Q_OBJECT

  public:
    /// The least room between the title and the border on either side.
    static constexpr int kTitlePadding = 12;

    explicit FormButton(const QString& title = {}, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};

}  // namespace zavrino::platform
