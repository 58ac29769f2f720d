#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DesktopTest.hpp"
#include "Eventually.hpp"
#include "app/engine/SessionStopNotice.hpp"
#include "app/engine/StopReason.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Paths.hpp"
#include "platform/simulated/SimulatedPowerAssertions.hpp"

namespace zavrino {
namespace {

/// One command of a README recipe, with the comment that says what it does.
struct RecipeLine {
    std::string command;
    std::string comment;
};

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

/// The shell blocks of the README's section `heading`, each as its lines (a line continued with a
/// backslash joined to the next).
std::vector<std::vector<std::string>> shellBlocks(const std::string& readme, const std::string& heading) {
    std::istringstream lines(readme);
    std::vector<std::vector<std::string>> blocks;
    bool inSection = false;
    bool inBlock = false;
    std::string pending;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("## ", 0) == 0 || line.rfind("### ", 0) == 0) {
            if (inSection)
                break;
            inSection = line == heading;
            continue;
        }
        if (!inSection)
            continue;
        const std::string text = trimmed(line);
        if (!inBlock && text == "```sh") {
            inBlock = true;
            blocks.emplace_back();
        } else if (inBlock && text == "```") {
            inBlock = false;
        } else if (inBlock && !text.empty()) {
            if (text.back() == '\\') {
                pending += text.substr(0, text.size() - 1);
                continue;
            }
            blocks.back().push_back(pending + text);
            pending.clear();
        }
    }
    return blocks;
}

RecipeLine split(const std::string& line) {
    const auto hash = line.find(" #");
    if (hash == std::string::npos)
        return {trimmed(line), {}};
    return {trimmed(line.substr(0, hash)), trimmed(line.substr(hash + 2))};
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

/// The README's recipe for the automatic stops, run line by line in a shell as a person runs it in the
/// second terminal of `make run`, on a fresh machine. After each line the test waits for what the line
/// leads to, as a person looks before typing the next one.
class AutomaticStopRecipeTest : public testing::DesktopTest {
  protected:
    /// The reasons the program has logged for the stops so far.
    std::vector<std::string> stopReasons() {
        static const std::regex stop("Stop requested reason=([A-Za-z]+)");
        const std::string text = log();
        std::vector<std::string> reasons;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), stop); it != std::sregex_iterator();
             ++it)
            reasons.push_back((*it)[1]);
        return reasons;
    }

    bool sessionHolds() {
        return !platform::SimulatedPowerAssertions::held(platform::Paths::simulated(root_.path())).empty();
    }

    /// Only the tray icon is shown: every menu and window the line opened has closed.
    bool onlyTheIcon(const std::string& trayIcon) {
        return applicationWindows() == std::vector<std::string>{trayIcon};
    }

    testing::ProgramOutcome shell(const std::string& script) {
        const std::filesystem::path tools = std::filesystem::path(ZAVRINO_MACHINE_TOOL).parent_path();
        const char* path = std::getenv("PATH");
        return testing::runProgram(
            "/bin/bash", {"-c", script},
            {"DISPLAY=" + server_.display(), "ZAVRINO_PLATFORM_ROOT=" + root_.path().string(),
             "PATH=" + tools.string() + ":" + xdotool_->parent_path().string() + ":" + (path ? path : "")});
    }
};

TEST_F(AutomaticStopRecipeTest, TheReadmesRecipeStopsASessionForEachReasonItNames) {
    const auto blocks = shellBlocks(platform::readFile(ZAVRINO_README), "## Using the running program");
    const auto recipe = std::find_if(blocks.begin(), blocks.end(), [](const auto& block) {
        return std::any_of(block.begin(), block.end(), [](const std::string& line) {
            return line.find("Stopped · ") != std::string::npos;
        });
    });
    ASSERT_NE(recipe, blocks.end()) << "no recipe that names a stop";
    // What the lines before it set (the tray icon), set again before each line.
    std::string setup;
    static const std::regex assignment(R"(^[A-Za-z_][A-Za-z0-9_]*=\$\(.*)");
    for (auto block = blocks.begin(); block != recipe; ++block)
        for (const auto& line : *block)
            if (std::regex_match(line, assignment))
                setup += split(line).command + "\n";
    ASSERT_FALSE(setup.empty()) << "the README no longer finds the tray icon before the recipe";

    // The menu's line after each automatic stop, and the reason the program logs for it.
    std::map<std::string, std::string> reasonOfTitle;
    for (const auto& [notice, reason] :
         {std::pair{SessionStopNotice::switchedToBattery(), StopReason(StopReason::battery)},
          std::pair{SessionStopNotice::lowBattery(0), StopReason(StopReason::lowBattery)},
          std::pair{SessionStopNotice::thermalPressure(), StopReason(StopReason::thermalPressure)}})
        reasonOfTitle.emplace(notice.noticeShortTitle(), reason.toString());

    startApplication();
    const auto trayIcon = waitForTrayIcon();
    ASSERT_FALSE(trayIcon.empty());

    std::vector<std::string> named;
    for (const auto& text : *recipe) {
        const RecipeLine line = split(text);
        if (line.command.empty())
            continue;
        SCOPED_TRACE(text);
        const auto before = stopReasons();
        const auto outcome = shell(setup + line.command);
        ASSERT_EQ(outcome.status, 0) << outcome.output;

        if (line.command.rfind("zavrino-machine ", 0) == 0) {
            const auto stopped = line.comment.find("Stopped · ");
            if (stopped == std::string::npos)
                continue;
            const auto title = line.comment.substr(stopped);
            const auto reason =
                std::find_if(reasonOfTitle.begin(), reasonOfTitle.end(),
                             [&](const auto& each) { return title.rfind(each.first, 0) == 0; });
            ASSERT_NE(reason, reasonOfTitle.end()) << "the README names a stop the program does not have";
            named.push_back(reason->second);
            // The reason is logged as the stop begins; the assertions are released after it.
            ASSERT_TRUE(testing::eventually([&] {
                return stopReasons().size() > before.size() && !sessionHolds();
            })) << "the session did not stop: "
                << machine({"assertions"}).output;
            EXPECT_EQ(stopReasons().back(), reason->second);
        } else if (line.command.rfind("xdotool ", 0) != 0) {
            FAIL() << "a line that is neither zavrino-machine nor xdotool";
        } else if (endsWith(line.command, "click 1") && line.command.find("\"$icon\"") != std::string::npos) {
            ASSERT_TRUE(testing::eventually([&] { return applicationWindows().size() > 1; }))
                << "the menu did not open";
        } else if (endsWith(line.command, "key ctrl+comma")) {
            ASSERT_TRUE(testing::eventually([&] {
                return !windows({"--name", "^General$"}).empty();
            })) << "no settings window";
        } else if (endsWith(line.command, "key ctrl+w")) {
            ASSERT_TRUE(testing::eventually([&] { return onlyTheIcon(trayIcon); })) << "a window stayed open";
        } else if (endsWith(line.command, "Return")) {
            ASSERT_TRUE(testing::eventually([&] { return onlyTheIcon(trayIcon) && sessionHolds(); }))
                << "no session runs: " << machine({"assertions"}).output;
        } else {
            FAIL() << "this test does not know what the line leads to";
        }
    }
    // Each stop the program has, one after the other as the recipe names them, and no other.
    EXPECT_EQ(std::set<std::string>(named.begin(), named.end()).size(), reasonOfTitle.size());
    EXPECT_EQ(stopReasons(), named);
}

}  // namespace
}  // namespace zavrino
