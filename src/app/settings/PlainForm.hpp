#pragma once

#include <QFont>
#include <QString>

#include <string_view>

class QBoxLayout;
class QCheckBox;
class QGroupBox;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace zavrino::settingsform {

/// The localized text of `key`, for a widget.
QString text(std::string_view key);

/// A section of a tab: a group with an optional header, its rows stacked in `rows`.
struct Section {
    QGroupBox* box = nullptr;
    QVBoxLayout* rows = nullptr;
};

/// Adds a section to `page`'s layout; an empty header draws none.
Section addSection(QBoxLayout& page, const QString& header = {});
/// Adds a footer line below a section: small text in the secondary colour, wrapped.
QLabel* addFooter(QBoxLayout& page, const QString& text);
/// A switch row titled `title`, named `objectName`.
QCheckBox* addSwitch(QBoxLayout& rows, const QString& title, const char* objectName);
/// A text in the secondary colour in `font`, wrapped.
QLabel* secondaryLabel(const QString& text, const QFont& font, QWidget* parent = nullptr);

}  // namespace zavrino::settingsform
