/*
 * Builds the support page's address in two steps: the first preferred localization picks a folder
 * from a fixed table, then base, folder and page name are joined and checked as a URL.
 */
#include "app/shell/SupportAddress.hpp"

#include <QString>
#include <QUrl>

#include <array>
#include <utility>

namespace zavrino {

std::string SupportAddress::languageFolder(const std::vector<std::string>& preferredLocalizations) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kFolders{{
        {"zh-Hans", "zh/"},
        {"zh-Hant", "zh-hant/"},
        {"zh-HK", "zh-hk/"},
        {"ja", "ja/"},
        {"ko", "ko/"},
        {"es", "es/"},
    }};
    if (preferredLocalizations.empty())
        return {};
    // Later preferences are not tried: for {"fr", "ja"} the result is empty although "ja" has a
    // folder.
    for (const auto& [localization, folder] : kFolders)
        if (preferredLocalizations.front() == localization)
            return std::string(folder);
    return {};
}

std::optional<std::string> SupportAddress::url(const std::vector<std::string>& preferredLocalizations,
                                               std::string_view base) {
    std::string text = std::string(base) + languageFolder(preferredLocalizations) + "support/";
    const QUrl address(QString::fromStdString(text), QUrl::StrictMode);
    // Strict parsing still accepts a relative reference such as "support/", which an empty base
    // would give, so scheme and host are tested too.
    if (!address.isValid() || address.isRelative() || address.host().isEmpty())
        return std::nullopt;
    return text;
}

}  // namespace zavrino
