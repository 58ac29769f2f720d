#pragma once

#include "runtime/Date.hpp"

namespace zavrino {

/// One bar of the seven-day chart: a local calendar day and the seconds recorded on it. Not stored.
struct UsageDay {
    /// The start of the local day; also identifies the row.
    Date id;
    double seconds = 0;

    friend bool operator==(const UsageDay&, const UsageDay&) = default;
};

}  // namespace zavrino
