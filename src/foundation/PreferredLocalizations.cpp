/*
 * Matches a person's languages in order against the localizations a bundle declares and returns a
 * single one, in the bundle's own spelling, falling back to the development region when no
 * language is served.
 */
#include "foundation/PreferredLocalizations.hpp"

#include <cctype>

#include "foundation/PropertyValue.hpp"

namespace zavrino::platform {

namespace {

std::string normalized(const std::string& tag) {
    std::string out;
    out.reserve(tag.size());
    for (char c : tag)
        out.push_back(c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

/// How well `localization` serves `language`: its length when it equals it or is a prefix of it
/// ending at a subtag boundary, else 0.
std::size_t fit(const std::string& localization, const std::string& language) {
    const std::string l = normalized(localization);
    const std::string u = normalized(language);
    if (l.empty())
        return 0;
    if (u == l)
        return l.size() + 1;  // an exact match beats any prefix
    // The "-" check keeps "en" from serving a tag like "eng-US". For "zh-Hant-TW", "zh-Hant"
    // scores 7 and "zh" scores 2.
    if (u.size() > l.size() && u.compare(0, l.size(), l) == 0 && u[l.size()] == '-')
        return l.size();
    return 0;
}

}  // namespace

std::vector<std::string> preferredLocalizations(const BundleInfo& bundle,
                                                const std::vector<std::string>& userLanguages) {
    const std::string development = bundle.string("CFBundleDevelopmentRegion").value_or("en");
    std::vector<std::string> available;
    if (auto found = bundle.values().find("CFBundleLocalizations"); found != bundle.values().end()) {
        if (const PropertyArray* list = found->second.asArray()) {
            // Entries that are not text are skipped, so a list without any text counts as no list.
            for (const PropertyValue& value : *list)
                if (const std::string* text = value.asString())
                    available.push_back(*text);
        }
    }
    if (available.empty())
        available.push_back(development);

    for (const std::string& language : userLanguages) {
        const std::string* best = nullptr;
        std::size_t bestFit = 0;
        for (const std::string& localization : available) {
            // The strict comparison lets the earlier entry win a tie and keeps a fit of 0 from
            // ever being chosen.
            if (std::size_t f = fit(localization, language); f > bestFit) {
                best = &localization;
                bestFit = f;
            }
        }
        // Returning here makes an earlier language win even if a later one would fit more closely.
        if (best)
            return {*best};
    }
    return {development};
}

}  // namespace zavrino::platform
