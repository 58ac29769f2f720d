/*
 * Turns a caught exception into log text by rethrowing it and matching its type, with the more
 * general handlers last.
 */
#include "app/lidwake/ErrorText.hpp"

#include "app/lidwake/LidPowerClientError.hpp"
#include "common/SleepSettingReadError.hpp"

namespace zavrino {

std::string errorText(const std::exception_ptr& error) {
    try {
        // The pointer must hold an exception: rethrowing a null one is undefined.
        std::rethrow_exception(error);
    } catch (const LidPowerClientError& clientError) {
        return clientError.debugDescription();
    } catch (const SleepSettingReadError& readError) {
        return "SleepSettingReadError." + std::string(readError.caseName());
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace zavrino
