#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zavrino::platform {

enum class LogLevel { debug, info, notice, error };

std::string_view toString(LogLevel level);

/// One written line, as a sink receives it.
struct LogLine {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;
};

/// Where log lines go. Thread-safe.
class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void write(const LogLine& line) = 0;
};

/// Writes each line with one write(2) to standard error (which the service manager hands to the
/// journal). Debug lines are written only when ZAVRINO_LOG_DEBUG=1.
class StandardErrorLogSink final : public LogSink {
  public:
    StandardErrorLogSink();
    void write(const LogLine& line) override;

  private:
    bool debug_;
};

/// Keeps every line, for tests.
class CapturingLogSink final : public LogSink {
  public:
    void write(const LogLine& line) override;
    std::vector<LogLine> lines() const;
    /// The messages alone, in order.
    std::vector<std::string> messages() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

/// An argument that must not appear in the log: written as "<private>".
template <class T>
struct Private {
    const T& value;
};
template <class T>
Private<T> privateArg(const T& value) {
    return Private<T>{value};
}

namespace detail {
/// A formatting argument after type erasure.
struct LogArg {
    enum class Kind { signedInt, unsignedInt, floating, text, hidden } kind;
    long long i = 0;
    unsigned long long u = 0;
    double d = 0;
    std::string_view s;
};
template <class T>
LogArg makeLogArg(const T& v) {
    using U = std::decay_t<T>;
    LogArg arg{LogArg::Kind::text, 0, 0, 0, {}};
    if constexpr (std::is_same_v<U, bool>) {
        arg.kind = LogArg::Kind::signedInt;
        arg.i = v ? 1 : 0;
    } else if constexpr ((std::is_integral_v<U> && std::is_signed_v<U>) || std::is_enum_v<U>) {
        arg.kind = LogArg::Kind::signedInt;
        arg.i = static_cast<long long>(v);
    } else if constexpr (std::is_integral_v<U>) {
        arg.kind = LogArg::Kind::unsignedInt;
        arg.u = static_cast<unsigned long long>(v);
    } else if constexpr (std::is_floating_point_v<U>) {
        arg.kind = LogArg::Kind::floating;
        arg.d = static_cast<double>(v);
    } else {
        arg.s = std::string_view(v);
    }
    return arg;
}
template <class T>
LogArg makeLogArg(const Private<T>&) {
    return LogArg{LogArg::Kind::hidden, 0, 0, 0, {}};
}
std::string formatLog(std::string_view format, const LogArg* args, std::size_t count);
}  // namespace detail

/// The unified log of one area: a subsystem (the bundle identifier) and a category.
/// Messages are printf-style ("%s", "%d", "%.1f", "%08x", …; the argument's own type decides how it is
/// converted, so "%d" of a 64-bit value is fine); an argument wrapped in `privateArg` is written as
/// "<private>". Copyable; thread-safe as its sink is.
class Logger {
  public:
    Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink = nullptr);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    template <class... A>
    void debug(std::string_view format, const A&... args) const {
        log(LogLevel::debug, format, args...);
    }
    template <class... A>
    void info(std::string_view format, const A&... args) const {
        log(LogLevel::info, format, args...);
    }
    /// The default level.
    template <class... A>
    void notice(std::string_view format, const A&... args) const {
        log(LogLevel::notice, format, args...);
    }
    template <class... A>
    void error(std::string_view format, const A&... args) const {
        log(LogLevel::error, format, args...);
    }

    template <class... A>
    void log(LogLevel level, std::string_view format, const A&... args) const {
        const detail::LogArg erased[] = {detail::makeLogArg(args)...,
                                         detail::LogArg{detail::LogArg::Kind::hidden, 0, 0, 0, {}}};
        write(level, detail::formatLog(format, erased, sizeof...(A)));
    }

  private:
    void write(LogLevel level, std::string message) const;

    std::string subsystem_;
    std::string category_;
    std::shared_ptr<LogSink> sink_;
};

}  // namespace zavrino::platform
