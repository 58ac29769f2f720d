/*
 * Checks log lines from the call to the sink, and the printf-style formatter on its own. A logger
 * fills the format with its arguments, hiding private ones, and hands the line with level,
 * subsystem and category to the sink, where the test reads it back. The formatter goes by the type
 * each argument was given with, so a directive's length letters do not decide how many bits are
 * printed.
 */
#include "foundation/Logger.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace zavrino::platform {
namespace {

TEST(LoggerTest, WritesLinesWithLevelSubsystemCategoryAndHidesPrivateArguments) {
    auto sink = std::make_shared<CapturingLogSink>();
    Logger log("com.quillmarsh.zavrino", "Session", sink);
    std::int64_t big = 5'000'000'000;
    std::string secret = "top secret";
    // The mark on the argument wins over the directive: the secret stays hidden under a public
    // one, and "marked" is hidden by the directive alone. The unannotated "plain" is shown. The
    // plain %d prints all of 5000000000, which does not fit in 32 bits.
    log.error("code 0x%08x after %d s: %{public}s (%{public}s) %s %{private}s %{bool}d %.1f%%",
              std::uint32_t{0xE00002C2}, big, std::string("failed"), privateArg(secret), "plain", "marked",
              true, 12.34);
    auto lines = sink->lines();
    // An ASSERT, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              "code 0xe00002c2 after 5000000000 s: failed (<private>) plain <private> true 12.3%");
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_EQ(lines[0].subsystem, "com.quillmarsh.zavrino");
    EXPECT_EQ(lines[0].category, "Session");
}

FormatArg text(std::string_view s) {
    return makeFormatArg(s);
}

TEST(PrintfFormatTest, FormatsEachDirectiveByItsArgumentsType) {
    struct Case {
        const char* format;
        std::vector<FormatArg> args;
        std::string expected;
    };
    // Negative values under %x or %u wrap at the width of their own type: a 16-bit -1 gives 65535,
    // a 64-bit -1 gives sixteen f's. The largest unsigned value stays positive even under %d. Bad
    // formats do not fail: a directive without an argument prints "<missing>", while an unknown or
    // unfinished one stays as written.
    const Case cases[] = {
        {"%{public}s", {text("shown")}, "shown"},
        {"%{public}@", {text("shown")}, "shown"},
        {"%s", {text("shown")}, "shown"},
        {"%d", {makeFormatArg(7)}, "7"},
        {"%{private}d", {makeFormatArg(7)}, "<private>"},
        {"%{private}s", {text("hidden")}, "<private>"},
        {"%{public}ld", {makeFormatArg(std::int64_t{-3})}, "-3"},
        {"%lld", {makeFormatArg(std::numeric_limits<std::int64_t>::min())}, "-9223372036854775808"},
        {"%d", {makeFormatArg(std::numeric_limits<std::uint64_t>::max())}, "18446744073709551615"},
        {"%x", {makeFormatArg(std::int64_t{-1})}, "ffffffffffffffff"},
        {"0x%08x", {makeFormatArg(std::int32_t{-536870206})}, "0xe00002c2"},
        {"%u", {makeFormatArg(std::int16_t{-1})}, "65535"},
        {"%{bool,public}d", {makeFormatArg(true)}, "true"},
        {"%{bool, public}d", {makeFormatArg(false)}, "false"},
        {"%{bool}d", {makeFormatArg(0)}, "false"},
        {"%{BOOL}d", {makeFormatArg(1)}, "YES"},
        {"%d", {makeFormatArg(true)}, "1"},
        {"%{public}s", {makeFormatArg(true)}, "true"},
        {"%{public}f", {makeFormatArg(0.5)}, "0.500000"},
        {"%{public}5.2f|", {makeFormatArg(3.14159)}, " 3.14|"},
        {"%.1f%%", {makeFormatArg(12.34)}, "12.3%"},
        {"%02d:%02d", {makeFormatArg(5), makeFormatArg(7)}, "05:07"},
        {"%-6s|", {text("ab")}, "ab    |"},
        {"%@ remaining", {makeFormatArg(3.5)}, "3.5 remaining"},
        {"%@", {makeFormatArg(42)}, "42"},
        {"%2$@ then %1$@", {text("first"), text("second")}, "second then first"},
        {"%s and %s", {text("one")}, "one and <missing>"},
        {"%s", {makeFormatArg(static_cast<const char*>(nullptr))}, "(null)"},
        {"50%", {}, "50%"},
        {"%k stays", {}, "%k stays"},
        {"%{public", {text("x")}, "%{public"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(formatPrintf(c.format, c.args), c.expected);
    }
}

}  // namespace
}  // namespace zavrino::platform
