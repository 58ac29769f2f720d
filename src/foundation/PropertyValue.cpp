/*
 * Names a PropertyValue kind by returning a view of a string literal, so the result stays valid
 * for the whole program.
 */
#include "foundation/PropertyValue.hpp"

namespace zavrino::platform {

std::string_view toString(PropertyValue::Kind kind) {
    switch (kind) {
        case PropertyValue::Kind::boolean:
            return "boolean";
        case PropertyValue::Kind::integer:
            return "integer";
        case PropertyValue::Kind::real:
            return "real";
        case PropertyValue::Kind::string:
            return "string";
        case PropertyValue::Kind::data:
            return "data";
        case PropertyValue::Kind::date:
            return "date";
        case PropertyValue::Kind::array:
            return "array";
        case PropertyValue::Kind::dictionary:
            return "dictionary";
    }
    // Only a Kind cast from a number outside the enumerators gets here.
    return "unknown";
}

}  // namespace zavrino::platform
