/*
 * Checks that reading the sleep setting gives either a Boolean or an error that names the reason.
 * Each table row prepares a simulated root domain and property in its own temporary directory,
 * then reads through the same paths. Rows with an expected value end there, and the others must
 * throw.
 */
#include "common/ReadSleepDisabledProperty.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "TempDir.hpp"
#include "common/SleepSettingReadError.hpp"
#include "platform/simulated/SimulatedSleepSetting.hpp"

namespace zavrino {
namespace {

using ReadKind = SleepSettingReadError::Kind;

// A row with a value leaves failure and caseName as fillers, since the loop moves on before
// comparing them.
TEST(ReadSleepDisabledPropertyTest, ReadsTheSettingOrSaysWhyNot) {
    struct Case {
        const char* name;
        bool rootDomain;
        std::optional<std::string> content;
        std::optional<bool> value;
        ReadKind failure;
        const char* caseName;
    };
    // Content without a value means that no property is written, which is a different failure from
    // a property whose text is not a Boolean. The text "1" belongs to the second kind: it is not
    // taken as true.
    const Case cases[] = {
        {"disabled", true, "true", true, {}, ""},
        {"enabled", true, "false", false, {}, ""},
        {"no root domain", false, std::nullopt, std::nullopt, ReadKind::rootDomainUnavailable,
         "rootDomainUnavailable"},
        {"no property", true, std::nullopt, std::nullopt, ReadKind::propertyUnavailable,
         "propertyUnavailable"},
        {"number instead of a Boolean", true, "1", std::nullopt, ReadKind::invalidPropertyType,
         "invalidPropertyType"},
        {"empty property", true, "", std::nullopt, ReadKind::invalidPropertyType, "invalidPropertyType"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir root;
        const auto paths = platform::Paths::simulated(root.path());
        const SimulatedSleepSetting setting(paths);
        // The root domain is set up before the property. The row without one skips both steps, so
        // the read finds an untouched directory.
        if (c.rootDomain)
            setting.createRootDomain();
        if (c.content)
            setting.writeRaw(*c.content);
        if (c.value) {
            EXPECT_EQ(readSleepDisabledProperty(paths), *c.value);
            continue;
        }
        try {
            (void)readSleepDisabledProperty(paths);
            // Reached only when the read returns; without it a missing exception would let the row
            // pass unnoticed.
            ADD_FAILURE() << "read succeeded";
        } catch (const SleepSettingReadError& error) {
            // The kind and its name stay distinct for each failure, although the description below
            // is shared.
            EXPECT_EQ(error, SleepSettingReadError(c.failure));
            EXPECT_EQ(error.caseName(), c.caseName);
            // Every case reaches a reply as the same reason code.
            EXPECT_EQ(error.description(), "readingUnavailable");
        }
    }
}

}  // namespace
}  // namespace zavrino
