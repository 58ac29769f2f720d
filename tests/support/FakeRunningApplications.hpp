#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/RunningApplications.hpp"

namespace zavrino::testing {

/// A process table in memory: the pids listed per bundle identifier.
class FakeRunningApplications final : public platform::RunningApplications {
  public:
    std::vector<int> processIdentifiers(const std::string& bundleIdentifier) const override {
        ++queries;
        const auto found = processes.find(bundleIdentifier);
        return found == processes.end() ? std::vector<int>{} : found->second;
    }

    std::map<std::string, std::vector<int>> processes;
    mutable int queries = 0;
};

}  // namespace zavrino::testing
