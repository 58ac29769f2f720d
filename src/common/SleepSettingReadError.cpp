/*
 * Gives each kind of failed reading the same base-class text, and keeps the kind beside it so that
 * toString can still tell them apart.
 */
#include "common/SleepSettingReadError.hpp"

#include <string>

#include "common/LidReasonCode.hpp"

namespace zavrino {

SleepSettingReadError::SleepSettingReadError(Kind kind)
    : Error(std::string(LidReasonCode::readingUnavailable)), kind_(kind) {}

std::string_view SleepSettingReadError::toString(Kind kind) {
    switch (kind) {
        case Kind::rootDomainUnavailable:
            return "rootDomainUnavailable";
        case Kind::propertyUnavailable:
            return "propertyUnavailable";
        case Kind::invalidPropertyType:
            return "invalidPropertyType";
    }
    // Reached only by a number outside the enumeration.
    return "invalidPropertyType";
}

}  // namespace zavrino
