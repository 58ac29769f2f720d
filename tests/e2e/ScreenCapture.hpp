#pragma once

#include <filesystem>
#include <string>

namespace zavrino::testing {

/// Saves what X display `display` shows (its first screen) as a PNG file; false
/// when it cannot.
bool saveScreenshot(const std::string& display, const std::filesystem::path& file);

}  // namespace zavrino::testing
