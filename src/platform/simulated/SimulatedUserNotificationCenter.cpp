/*
 * Keeps the permission status, the scripted prompt answer and the delivered notifications as files
 * in one directory, and reads them afresh on each query, so a change made from outside counts at
 * the next call. A permission request goes from the stored status to the prompt answer and writes
 * the outcome back. Adding a notification checks that status, asks the delegate, appends a JSON
 * line and then hands the request to the display callback. Failures inside these two operations
 * are caught and given to the completion instead of being thrown. The mutex guards the delegate
 * pointer and makes the check and update of a permission request one step.
 */
#include "platform/simulated/SimulatedUserNotificationCenter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <utility>

#include "foundation/FileSystem.hpp"
#include "foundation/Json.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAuthorizationFile = "authorization";
constexpr const char* kPromptAnswerFile = "prompt-answer";
constexpr const char* kDeliveredFile = "delivered.jsonl";

// None stands for a file that is missing or cannot be read; an empty file gives an empty string.
// Trailing line ends and spaces are cut so that a file written by hand still compares equal:
// "deny\r\n" becomes "deny".
std::optional<std::string> readSmallFile(const fs::path& path) {
    try {
        std::string text = readFile(path, 4096);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
            text.pop_back();
        return text;
    } catch (const FileError&) {
        return std::nullopt;
    }
}

// One write(2) with O_APPEND, so concurrent writers never interleave within a line.
void appendLine(const fs::path& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw FileError("open", path, errno);
    std::string data = line + "\n";
    ssize_t written = ::write(fd, data.data(), data.size());
    // Saved before close, which may overwrite errno.
    int code = errno;
    ::close(fd);
    // A short write counts as a failure too; it sets no errno, so EIO is reported for it.
    if (written != static_cast<ssize_t>(data.size()))
        throw FileError("write", path, written < 0 ? code : EIO);
}

// Names just the options that are set: banner with sound gives ["banner","sound"], and no option
// gives an empty array, which still records that a delegate answered.
json::Json encodePresentation(const NotificationPresentationOptions& options) {
    json::Json list = json::Json::array();
    if (options.list)
        list.push_back("list");
    if (options.banner)
        list.push_back("banner");
    if (options.sound)
        list.push_back("sound");
    if (options.badge)
        list.push_back("badge");
    return list;
}

NotificationPresentationOptions decodePresentation(const json::Json& list) {
    NotificationPresentationOptions options;
    for (const auto& item : list) {
        std::string name = json::asString(item);
        // Or-ing lets the names come in any order or repeat; an unknown name changes nothing.
        options.list |= name == "list";
        options.banner |= name == "banner";
        options.sound |= name == "sound";
        options.badge |= name == "badge";
    }
    return options;
}

}  // namespace

SimulatedUserNotificationCenter::SimulatedUserNotificationCenter(
    const Paths& paths, std::string bundleIdentifier, std::function<Date()> now,
    std::function<void(const NotificationRequest&)> display)
    : directory_(paths.simulatedMachine() / "notifications" / bundleIdentifier),
      now_(std::move(now)),
      display_(std::move(display)) {}

// A missing file and a name that is not a known status both read as notDetermined, so the next
// permission request consults the prompt answer.
NotificationAuthorizationStatus SimulatedUserNotificationCenter::authorizationStatus() const {
    auto text = readSmallFile(directory_ / kAuthorizationFile);
    auto status = text ? notificationAuthorizationStatusFromString(*text) : std::nullopt;
    return status.value_or(NotificationAuthorizationStatus::notDetermined);
}

void SimulatedUserNotificationCenter::setAuthorizationStatus(NotificationAuthorizationStatus status) {
    // The directory may not exist yet: the constructor only builds its path, so each writer
    // creates it first.
    createDirectories(directory_, 0755);
    atomicWrite(directory_ / kAuthorizationFile, std::string(toString(status)) + "\n");
}

void SimulatedUserNotificationCenter::setPromptAnswer(PromptAnswer answer) {
    createDirectories(directory_, 0755);
    const char* text = answer == PromptAnswer::allow  ? "allow"
                       : answer == PromptAnswer::deny ? "deny"
                                                      : "fail";
    atomicWrite(directory_ / kPromptAnswerFile, std::string(text) + "\n");
}

SimulatedUserNotificationCenter::PromptAnswer SimulatedUserNotificationCenter::promptAnswer() const {
    auto text = readSmallFile(directory_ / kPromptAnswerFile);
    // An absent file leaves the optional empty, which equals neither word; that case and unknown
    // text both fall through to allow.
    if (text == "deny")
        return PromptAnswer::deny;
    if (text == "fail")
        return PromptAnswer::fail;
    return PromptAnswer::allow;
}

void SimulatedUserNotificationCenter::getAuthorizationStatus(
    std::function<void(NotificationAuthorizationStatus)> completion) {
    completion(authorizationStatus());
}

void SimulatedUserNotificationCenter::requestAuthorization(
    NotificationAuthorizationOptions,
    std::function<void(bool granted, std::exception_ptr error)> completion) {
    bool granted = false;
    std::exception_ptr error;
    try {
        // Held from reading the status to storing the answer, so two concurrent requests cannot
        // both find it undecided. It is released when the try block ends, before the completion
        // runs, so the completion may call back into this object.
        std::lock_guard lock(mutex_);
        auto status = authorizationStatus();
        // Once a status is stored the prompt answer is no longer consulted; the stored decision
        // alone sets `granted`.
        if (status != NotificationAuthorizationStatus::notDetermined) {
            granted = status == NotificationAuthorizationStatus::authorized ||
                      status == NotificationAuthorizationStatus::provisional;
        } else {
            switch (promptAnswer()) {
                case PromptAnswer::allow:
                    setAuthorizationStatus(NotificationAuthorizationStatus::authorized);
                    granted = true;
                    break;
                case PromptAnswer::deny:
                    setAuthorizationStatus(NotificationAuthorizationStatus::denied);
                    break;
                case PromptAnswer::fail:
                    // Nothing is stored on this path, so the status stays notDetermined and a
                    // later request asks again.
                    throw NotificationCenterError("Notifications are not allowed for this application");
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    completion(granted, error);
}

void SimulatedUserNotificationCenter::add(NotificationRequest request,
                                          std::function<void(std::exception_ptr error)> completion) {
    std::exception_ptr error;
    try {
        auto status = authorizationStatus();
        if (status != NotificationAuthorizationStatus::authorized &&
            status != NotificationAuthorizationStatus::provisional &&
            status != NotificationAuthorizationStatus::ephemeral)
            throw NotificationCenterError("Notifications are not allowed for this application");
        std::optional<NotificationPresentationOptions> presentation;
        std::shared_ptr<UserNotificationCenterDelegate> delegate;
        {
            // Only the pointer is copied under the lock. The shared pointer keeps the delegate
            // alive during `willPresent`, which runs unlocked and may therefore call
            // `setDelegate`.
            std::lock_guard lock(mutex_);
            delegate = delegate_.lock();
        }
        if (delegate)
            presentation = delegate->willPresent(request);
        json::Json line = {
            {"identifier", request.identifier},
            {"title", request.title},
            {"body", request.body},
            {"date", json::encodeDate(now_())},
        };
        // The key is left out when no delegate answered, which `delivered` reads back as no
        // presentation, distinct from an empty array.
        if (presentation)
            line["presentation"] = encodePresentation(*presentation);
        createDirectories(directory_, 0755);
        // Recorded before it is displayed: if the append fails nothing is shown, while an
        // exception from the display callback reaches the completion with the line already in the
        // file.
        appendLine(directory_ / kDeliveredFile, json::compact(line));
        if (display_)
            display_(request);
    } catch (...) {
        error = std::current_exception();
    }
    // Outside the try block, so an exception thrown by the completion itself does not lead to a
    // second call of it.
    completion(error);
}

void SimulatedUserNotificationCenter::setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::vector<SimulatedUserNotificationCenter::DeliveredNotification>
SimulatedUserNotificationCenter::delivered() const {
    std::vector<DeliveredNotification> result;
    std::string text;
    try {
        text = readFile(directory_ / kDeliveredFile);
    } catch (const FileError&) {
        // No file means nothing has been delivered yet, so the list is empty and no error is
        // raised.
        return result;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The try block sits inside the loop so that one malformed line, or one lacking a required
        // field, costs only its own entry.
        try {
            auto object = json::parseObject(line);
            DeliveredNotification entry{
                {json::requireString(object, "identifier"), json::requireString(object, "title"),
                 json::requireString(object, "body")},
                json::requireDate(object, "date"),
                std::nullopt,
            };
            if (object.contains("presentation"))
                entry.presentation = decodePresentation(json::requireArray(object, "presentation"));
            result.push_back(std::move(entry));
        } catch (const Error&) {
            continue;
        }
    }
    return result;
}

}  // namespace zavrino::platform
