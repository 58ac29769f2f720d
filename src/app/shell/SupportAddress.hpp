#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavrino {

/// The address of the support web page: the site's base address, a language folder for the
/// languages the site is translated into, then "support/".
class SupportAddress {
  public:
    /// The support site; ends in a slash.
    static constexpr std::string_view kBaseAddress = "https://zavrino.quillmarsh.com/";

    /// The folder for the application's first preferred localization (compared exactly): "zh/",
    /// "zh-hant/", "zh-hk/", "ja/", "ko/", "es/"; empty for any other language or none.
    static std::string languageFolder(const std::vector<std::string>& preferredLocalizations);
    /// `base` + the language folder + "support/"; none when that is no valid web address.
    static std::optional<std::string> url(const std::vector<std::string>& preferredLocalizations,
                                          std::string_view base = kBaseAddress);
};

}  // namespace zavrino
