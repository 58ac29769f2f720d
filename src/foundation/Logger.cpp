/*
 * Carries a formatted message from a logger to its sink. The logger adds its subsystem and
 * category to form a line, and the sink either stamps it with local time and writes it to standard
 * error or stores it in memory under a mutex. Level filtering happens in the standard error sink,
 * after formatting.
 */
#include "foundation/Logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace zavrino::platform {

std::string_view toString(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::notice:
            return "default";
        case LogLevel::error:
            return "error";
    }
    return "default";
}

// The variable is read once here, so a later change to the environment does not affect an existing
// sink.
StandardErrorLogSink::StandardErrorLogSink() {
    const char* flag = std::getenv("ZAVRINO_LOG_DEBUG");
    debug_ = flag != nullptr && std::string_view(flag) == "1";
}

void StandardErrorLogSink::write(const LogLine& line) {
    if (line.level == LogLevel::debug && !debug_)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Dividing nanoseconds by a million gives 0 to 999; 7,500,000 becomes ".007".
    char millis[24];
    std::snprintf(millis, sizeof millis, ".%03ld", now.tv_nsec / 1000000);
    std::string text;
    text.reserve(64 + line.message.size());
    text.append(stamp).append(millis).append(" [").append(line.subsystem).append(":").append(line.category);
    text.append("] <").append(toString(line.level)).append("> ").append(line.message).append("\n");
    std::size_t written = 0;
    // A write may take only part of the line, so the loop resumes after the bytes accepted. An
    // error or a zero result drops the rest.
    while (written < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
}

void CapturingLogSink::write(const LogLine& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
}

// Returns a copy made under the lock, so the caller can read it while other threads keep logging.
std::vector<LogLine> CapturingLogSink::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> CapturingLogSink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (const auto& line : lines_)
        out.push_back(line.message);
    return out;
}

void CapturingLogSink::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// A null sink is replaced by a new standard error sink, which lets write call through the pointer
// unchecked.
Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink)
    : subsystem_(std::move(subsystem)),
      category_(std::move(category)),
      sink_(sink ? std::move(sink) : std::make_shared<StandardErrorLogSink>()) {}

void Logger::write(LogLevel level, std::string message) const {
    sink_->write(LogLine{level, subsystem_, category_, std::move(message)});
}

}  // namespace zavrino::platform
