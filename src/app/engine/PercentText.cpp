#include "app/engine/PercentText.hpp"

namespace zavrino {

std::string percentText(std::int64_t percent) {
    // The application's development language is English, whose percent style puts the sign right
    // after the number with no space; no other locale's texts are shipped.
    return std::to_string(percent) + "%";
}

}  // namespace zavrino
