/*
 * Checks how a user's ordered language list is matched against the localizations a bundle
 * declares. The first user language that the bundle serves wins, and the development region is the
 * fallback when none does.
 */
#include "foundation/PreferredLocalizations.hpp"

#include <gtest/gtest.h>

namespace zavrino::platform {
namespace {

BundleInfo bundleWith(std::vector<std::string> localizations) {
    PropertyDictionary values;
    values.emplace("CFBundleDevelopmentRegion", "en");
    // An empty list leaves the key out altogether, so bundleWith({}) models a bundle that declares
    // no localizations.
    if (!localizations.empty()) {
        PropertyArray list;
        for (auto& l : localizations)
            list.emplace_back(std::move(l));
        values.emplace("CFBundleLocalizations", std::move(list));
    }
    return BundleInfo(std::move(values));
}

TEST(PreferredLocalizationsTest, TheFirstLanguageTheBundleServesDecides) {
    const BundleInfo many = bundleWith({"en", "es", "ja", "zh-Hans", "zh-Hant", "zh-HK"});
    struct Case {
        std::vector<std::string> user;
        std::string expected;
    };
    // Region parts may be dropped to find a match, as from ja-JP to ja, while zh-HK keeps its
    // exact entry. The zh_hk row shows that case and underscore don't matter.
    const Case cases[] = {
        {{"ja-JP", "en-US"}, "ja"},
        {{"zh-Hant-TW", "en"}, "zh-Hant"},
        {{"zh-HK", "en"}, "zh-HK"},
        {{"zh_hk"}, "zh-HK"},
        {{"fr-FR", "es-ES", "en"}, "es"},
        {{"fr-FR", "de"}, "en"},
        {{"english"}, "en"},
        {{}, "en"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(preferredLocalizations(many, c.user), std::vector<std::string>{c.expected})
            << (c.user.empty() ? "none" : c.user.front());
}

TEST(PreferredLocalizationsTest, ABundleWithoutALocalizationListHasItsDevelopmentRegion) {
    EXPECT_EQ(preferredLocalizations(bundleWith({}), {"ja-JP", "zh-Hant"}), std::vector<std::string>{"en"});
    EXPECT_EQ(preferredLocalizations(BundleInfo(), {"ja"}), std::vector<std::string>{"en"});
}

}  // namespace
}  // namespace zavrino::platform
