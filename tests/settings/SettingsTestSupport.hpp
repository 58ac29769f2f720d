#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <string>
#include <vector>

#include "app/engine/UsageDay.hpp"
#include "foundation/Calendar.hpp"
#include "runtime/Date.hpp"

namespace zavrino::testing {

/// Where rendered images of the widgets go: the build's test output folder.
inline std::filesystem::path settingsOutput() {
    std::filesystem::path folder(ZAVRINO_SETTINGS_OUTPUT);
    std::filesystem::create_directories(folder);
    return folder;
}

/// Renders `widget` as it would appear and saves it as "<name>.png" in the test output folder.
inline QImage saveRendering(QWidget& widget, const std::string& name) {
    QImage image = widget.grab().toImage();
    image.save(QString::fromStdString((settingsOutput() / (name + ".png")).string()));
    return image;
}

/// Midnight UTC of Monday, 9 March 2026.
inline Date mondayMarch9() {
    return Date::fromUnixSeconds(1773014400);
}

inline platform::Calendar utcCalendar() {
    return platform::Calendar(platform::TimeZone::utc());
}

/// Days from `first`, one per entry of `seconds`, as the store hands them out (UTC days).
inline std::vector<UsageDay> daysFrom(Date first, const std::vector<double>& seconds) {
    std::vector<UsageDay> days;
    for (std::size_t i = 0; i < seconds.size(); ++i)
        days.push_back({first.adding(86400.0 * static_cast<double>(i)), seconds[i]});
    return days;
}

}  // namespace zavrino::testing
