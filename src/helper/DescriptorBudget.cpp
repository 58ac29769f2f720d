#include "helper/DescriptorBudget.hpp"

#include <sys/resource.h>

#include <cstdint>

#include "helper/Helper.hpp"

namespace zavrino {

DescriptorBudget DescriptorBudget::ofThisProcess() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return DescriptorBudget(SIZE_MAX);
    return DescriptorBudget(static_cast<std::size_t>(limit.rlim_cur));
}

std::size_t DescriptorBudget::listener() const {
    // One for each call waiting for its operation, and the one running.
    const std::size_t setAside = kOwnDescriptors + Helper::kMaximumWaitingOperations + 1;
    return total() > setAside ? total() - setAside : 0;
}

}  // namespace zavrino
