#include "platform/qt/FormButton.hpp"

#include <QFontMetrics>
#include <QStyle>

#include <algorithm>

namespace zavrino::platform {

namespace {

/// `hint` at least as wide as `button`'s title, icon and frame with the padding on both sides.
QSize padded(const QPushButton& button, QSize hint) {
    int content = button.fontMetrics().horizontalAdvance(button.text());
    if (!button.icon().isNull())
        content += button.iconSize().width() + 4;
    const int frame = button.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, &button);
    hint.setWidth(std::max(hint.width(), content + 2 * (FormButton::kTitlePadding + frame)));
    return hint;
}

}  // namespace

FormButton::FormButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {}

QSize FormButton::sizeHint() const {
    return padded(*this, QPushButton::sizeHint());
}

QSize FormButton::minimumSizeHint() const {
    return padded(*this, QPushButton::minimumSizeHint());
}

}  // namespace zavrino::platform
