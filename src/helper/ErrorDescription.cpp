/*
 * Builds one line of text from an error by finding its concrete type at run time. A captured
 * exception is first rethrown to recover its type, then takes the same path.
 */
#include "helper/ErrorDescription.hpp"

#include <string_view>

#include "common/SleepSettingReadError.hpp"
#include "helper/LidPowerError.hpp"
#include "helper/PowerCommandError.hpp"
#include "helper/StateFileError.hpp"

namespace zavrino {
namespace {

std::string withDomain(std::string_view domain, int code, std::string_view description) {
    std::string text = "Error Domain=";
    text.append(domain);
    text += " Code=" + std::to_string(code) + " \"";
    text.append(description);
    text += "\"";
    return text;
}

}  // namespace

std::string fullDescription(const std::exception& error) {
    // The pointer form of the cast gives null on a mismatch, so each test falls through to the
    // next and an unlisted type ends at `what()`.
    if (const auto* power = dynamic_cast<const PowerCommandError*>(&error))
        return withDomain(power->domain(), static_cast<int>(power->code()), power->description());
    if (const auto* file = dynamic_cast<const StateFileError*>(&error))
        return withDomain(file->domain(), file->code(), file->description());
    if (const auto* engine = dynamic_cast<const LidPowerError*>(&error))
        return withDomain(engine->domain(), engine->code(), engine->description());
    if (const auto* reading = dynamic_cast<const SleepSettingReadError*>(&error))
        return std::string(reading->caseName()) + " \"" + reading->description() + "\"";
    return error.what();
}

// The pointer must not be null, as rethrowing a null one is undefined. Catching by reference keeps
// the derived type, which the casts in the other overload depend on.
std::string fullDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return fullDescription(thrown);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace zavrino
