/*
 * Copies the system locale's interface languages into standard strings in the order Qt gives them,
 * reading the locale at each call.
 */
#include "platform/qt/QtUserLanguages.hpp"

#include <QLocale>
#include <QString>
#include <QStringList>

namespace zavrino::platform {

std::vector<std::string> qtUserLanguages() {
    std::vector<std::string> languages;
    for (const QString& language : QLocale::system().uiLanguages())
        languages.push_back(language.toStdString());
    return languages;
}

}  // namespace zavrino::platform
