/*
 * Turns a caught C++ exception into a PlatformError, trying the specific error types first and
 * falling back to the name of the exception's class. The overload for an exception pointer only
 * rethrows to reach the object and then calls the overload for a reference, so the mapping lives
 * in one place. No state is kept between calls.
 */
#include "platform/PresentAsPlatformError.hpp"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <typeinfo>

#include "foundation/EnumerationError.hpp"
#include "foundation/FoundationError.hpp"

namespace zavrino::platform {

namespace {

std::string moduleDomain(std::string_view typeName) {
    return std::string(kApplicationModuleName) + "." + std::string(typeName);
}

/// "zavrino::UsageHistoryFile::ReadError" → "UsageHistoryFile.ReadError": namespaces (lower case, or
/// anonymous) are left out, nested types are joined by dots.
std::string typeNameOf(const std::exception& error) {
    // The reference is to a polymorphic type, so this names the class that was thrown, not
    // std::exception.
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    const std::string full = status == 0 && demangled ? demangled.get() : mangled;
    std::string name;
    std::size_t start = 0;
    while (start <= full.size()) {
        const std::size_t end = full.find("::", start);
        const std::string part =
            full.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The last part is never taken for a namespace, so "std::runtime_error" gives
        // "runtime_error" although it starts in lower case.
        const bool isNamespace = !part.empty() && end != std::string::npos &&
                                 (std::islower(static_cast<unsigned char>(part[0])) || part[0] == '(');
        if (!isNamespace && !part.empty())
            name += (name.empty() ? "" : ".") + part;
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return name.empty() ? "Error" : name;
}

}  // namespace

PlatformError presentAsPlatformError(const std::exception& error) {
    if (const auto* platform = dynamic_cast<const PlatformError*>(&error))
        return *platform;
    if (const auto* enumeration = dynamic_cast<const EnumerationError*>(&error))
        return PlatformError(moduleDomain(enumeration->typeName()), enumeration->caseIndex(),
                             enumeration->description());
    if (const auto* foundation = dynamic_cast<const FoundationError*>(&error))
        return PlatformError(std::string(kCocoaErrorDomain), static_cast<std::int64_t>(foundation->code()),
                             foundation->description());
    // Errors of other categories fall through to the last return and get code 1, because their
    // numbers are not errno values.
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_category& category = system->code().category();
        if (category == std::generic_category() || category == std::system_category())
            return PlatformError(std::string(kPOSIXErrorDomain), system->code().value(),
                                 system->code().message());
    }
    // An own error's `what()` is its description.
    return PlatformError(moduleDomain(typeNameOf(error)), 1, std::string(error.what()));
}

PlatformError presentAsPlatformError(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& caught) {
        // Caught by reference, so the thrown type survives for the casts in the other overload.
        return presentAsPlatformError(caught);
    } catch (...) {
        return PlatformError(moduleDomain("Error"), 1);
    }
}

}  // namespace zavrino::platform
