#include "platform/linux/AutostartAppService.hpp"

#include <map>
#include <utility>

namespace zavrino::platform {

namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

/// A string value with the desktop-entry standard's escapes undone: \s, \n, \t, \r and \\. Any other
/// backslash is kept for the next level (the quoting of "Exec").
std::string unescaped(std::string_view value) {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        switch (value[i + 1]) {
            case 's':
                text += ' ';
                break;
            case 'n':
                text += '\n';
                break;
            case 't':
                text += '\t';
                break;
            case 'r':
                text += '\r';
                break;
            case '\\':
                text += '\\';
                break;
            default:
                text += value[i];
                continue;
        }
        ++i;
    }
    return text;
}

/// The keys of the "[Desktop Entry]" group with their values unescaped; localized keys ("Name[de]") and
/// every other group are left out, and of a key given twice the first counts.
std::map<std::string, std::string> mainGroup(std::string_view entry) {
    std::map<std::string, std::string> values;
    bool inGroup = false;
    std::size_t start = 0;
    while (start <= entry.size()) {
        std::size_t end = entry.find('\n', start);
        if (end == std::string_view::npos)
            end = entry.size();
        const std::string_view line = trimmed(entry.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            inGroup = line == kGroup;
            continue;
        }
        const auto equals = line.find('=');
        if (!inGroup || equals == std::string_view::npos)
            continue;
        const std::string_view key = trimmed(line.substr(0, equals));
        if (key.find('[') != std::string_view::npos)
            continue;
        values.emplace(std::string(key), unescaped(trimmed(line.substr(equals + 1))));
    }
    return values;
}

/// "%%" stands for one percent sign; any other field code is left as it is.
std::string withoutFieldEscapes(std::string argument) {
    std::string text;
    for (std::size_t i = 0; i < argument.size(); ++i) {
        text += argument[i];
        if (argument[i] == '%' && i + 1 < argument.size() && argument[i + 1] == '%')
            ++i;
    }
    return text;
}

/// A string value with the desktop-entry standard's escapes, which a reader undoes first.
std::string escaped(std::string_view text) {
    std::string value;
    for (const char c : text) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

}  // namespace

AutostartAppService::AutostartAppService(std::filesystem::path entry, std::filesystem::path program,
                                         std::filesystem::path icon)
    : entry_(std::move(entry)), program_(std::move(program)), icon_(std::move(icon)) {}

std::string AutostartAppService::execValue(std::string_view argument) {
    // Quoted whatever it holds: inside the quotes ", `, $ and \ take a backslash, and a percent sign is
    // doubled so that it is no field code.
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
        if (c == '%')
            quoted += '%';
    }
    quoted += '"';
    return escaped(quoted);
}

std::optional<std::string> AutostartAppService::startedProgram(std::string_view entry) {
    const auto values = mainGroup(entry);
    const auto exec = values.find("Exec");
    if (exec == values.end())
        return std::nullopt;
    const std::string_view command = trimmed(exec->second);
    if (command.empty())
        return std::nullopt;
    if (command.front() != '"')
        return withoutFieldEscapes(std::string(command.substr(0, command.find_first_of(" \t"))));
    std::string argument;
    for (std::size_t i = 1; i < command.size(); ++i) {
        const char c = command[i];
        if (c == '"')
            return withoutFieldEscapes(std::move(argument));
        if (c == '\\' && i + 1 < command.size()) {
            const char next = command[i + 1];
            if (next == '"' || next == '`' || next == '$' || next == '\\') {
                argument += next;
                ++i;
                continue;
            }
        }
        argument += c;
    }
    return std::nullopt;  // the quote never closes
}

std::string AutostartAppService::entryText() const {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=Zavrino\n"
           "Comment=Keep the computer awake on request\n"
           "Exec=" +
           execValue(program_.string()) +
           "\n"
           "Icon=" +
           escaped(icon_.string()) +
           "\n"
           "Terminal=false\n"
           // It opens no window at start: no busy pointer waiting for one.
           "StartupNotify=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

ServiceStatus AutostartAppService::status() const {
    const std::optional<std::string> entry = entry_.read();
    if (!entry)
        return ServiceStatus::notRegistered;
    const auto values = mainGroup(*entry);
    const auto hidden = values.find("Hidden");
    const auto enabled = values.find("X-GNOME-Autostart-enabled");
    if ((hidden != values.end() && hidden->second == "true") ||
        (enabled != values.end() && enabled->second == "false"))
        return ServiceStatus::notRegistered;
    return startedProgram(*entry) == program_.string() ? ServiceStatus::enabled
                                                       : ServiceStatus::notRegistered;
}

void AutostartAppService::registerService() {
    entry_.write(entryText(), 0644);
}

void AutostartAppService::unregister(UnregisterCompletion completion) {
    entry_.remove(std::move(completion));
}

}  // namespace zavrino::platform
