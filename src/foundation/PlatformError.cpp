/*
 * Builds an error value that carries a domain, a code, a readable description and optionally the
 * error beneath it. The full text is composed once at construction and handed to the base class,
 * while the parts are kept for comparison. Causes form a chain, which both the text and equality
 * follow.
 */
#include "foundation/PlatformError.hpp"

#include <utility>

namespace zavrino::platform {

namespace {

std::string genericDescription(const std::string& domain, std::int64_t code) {
    return "The operation couldn’t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string objectDescription(const std::string& domain, std::int64_t code, const std::string& localized,
                              const std::optional<PlatformError>& underlying) {
    std::string text = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localized + "\"";
    if (underlying)
        text += " UserInfo={NSUnderlyingError=" + underlying->description() + "}";
    return text;
}

}  // namespace

// The base class is initialised first, so its text is composed while the parameters are still
// intact. After that the domain has been moved, which is why the fallback description reads
// domain_ instead.
PlatformError::PlatformError(std::string domain, std::int64_t code,
                             std::optional<std::string> localizedDescription,
                             std::optional<PlatformError> underlying)
    : Error(objectDescription(domain, code,
                              localizedDescription ? *localizedDescription : genericDescription(domain, code),
                              underlying)),
      domain_(std::move(domain)),
      code_(code),
      localizedDescription_(localizedDescription ? std::move(*localizedDescription)
                                                 : genericDescription(domain_, code_)),
      underlying_(underlying ? std::make_shared<const PlatformError>(std::move(*underlying)) : nullptr) {}

bool operator==(const PlatformError& a, const PlatformError& b) {
    if (a.domain_ != b.domain_ || a.code_ != b.code_ || a.localizedDescription_ != b.localizedDescription_)
        return false;
    // Causes are compared by value, not by pointer, and the recursion ends once either side has
    // none; two errors without a cause are equal here.
    if (!a.underlying_ || !b.underlying_)
        return !a.underlying_ && !b.underlying_;
    return *a.underlying_ == *b.underlying_;
}

}  // namespace zavrino::platform
