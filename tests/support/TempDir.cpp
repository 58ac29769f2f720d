/*
 * Gives a test a scratch folder that lasts as long as its object, and lists a folder's entries in
 * a repeatable order.
 */
#include "TempDir.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zavrino::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zavrino-test-XXXXXX").string();
    // Overwrites the six X's in place, so `pattern` holds the folder's real name only after this
    // succeeds.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken away the owner's write permission, without which the folder's entries
    // cannot be removed.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace zavrino::testing
