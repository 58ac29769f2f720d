#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QString>
#include <QTest>
#include <QWidget>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes allocated now (its interface header is not always there).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.hpp"

#include "app/engine/UsageDay.hpp"
#include "foundation/Calendar.hpp"
#include "foundation/Paths.hpp"
#include "foundation/UserDefaults.hpp"
#include "runtime/Date.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"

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

/// How many pixels of `image` show `color`, each channel within `tolerance`: the text of a control
/// drawn in that colour covers some, a control drawn in another colour none.
inline int pixelsOf(const QImage& image, const QColor& color, int tolerance = 40) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            count += std::abs(pixel.red() - color.red()) <= tolerance &&
                             std::abs(pixel.green() - color.green()) <= tolerance &&
                             std::abs(pixel.blue() - color.blue()) <= tolerance
                         ? 1
                         : 0;
        }
    return count;
}

/// The memory this process keeps for itself, in KiB: its anonymous pages once the allocator has
/// handed back what it could. File-backed pages are left out: a freshly linked binary's pages are
/// dirty in the page cache and count as private only once the sibling test processes mapping them
/// have exited. Under the address sanitizer, whose quarantine keeps freed memory dirty on purpose,
/// the bytes still allocated instead.
inline long anonymousKiB() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    malloc_trim(0);
    std::ifstream smaps("/proc/self/smaps_rollup");
    const std::string field = "Anonymous:";
    for (std::string line; std::getline(smaps, line);)
        if (line.starts_with(field))
            return std::stol(line.substr(field.size()));
    ADD_FAILURE() << "no " << field << " in /proc/self/smaps_rollup";
    return 0;
#endif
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

/// A settings tab on a machine of its own (user defaults in a temporary folder) with the manual clock
/// and executor: builds the tab with `makeTab`, shows it, and finds its children by object name.
template <class Tab>
class TabTest : public ::testing::Test {
  public:
    virtual void makeTab() = 0;

    void show() {
        if (!tab)
            makeTab();
        tab->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(tab.get()));
        settle();
    }
    /// Runs what the executor has due and lets the widgets lay themselves out.
    void settle() {
        executor.runUntilIdle();
        QApplication::processEvents();
    }

    template <class W = QWidget>
    W* child(const char* name) {
        auto* widget = tab->template findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    bool shows(const char* name) { return child(name)->isVisibleTo(tab.get()); }

    TempDir dir;
    platform::Paths paths{platform::Paths::simulated(dir.path())};
    platform::UserDefaults defaults{std::string(platform::kApplicationDefaultsDomain), paths};
    runtime::ManualClock clock;
    runtime::ManualExecutor executor{clock};
    std::unique_ptr<Tab> tab;
};

}  // namespace zavrino::testing
