#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/engine/PowerAssertionAPI.hpp"
#include "app/engine/PowerAssertionError.hpp"

namespace zavrino::testing {

/// Power-assertion calls in memory: identifiers count up from 1, every call is recorded, and creation
/// or release can be made to fail with a given status.
class FakePowerAssertionAPI final : public PowerAssertionAPI {
  public:
    struct Call {
        enum class Kind { create, release } kind;
        std::string type;           // create only
        std::string name;           // create only
        double timeoutSeconds = 0;  // create only
        AssertionID id = 0;         // the created or released identifier

        friend bool operator==(const Call&, const Call&) = default;
    };

    AssertionID createAssertion(const std::string& type, const std::string& name,
                                double timeoutSeconds) override {
        if (auto fault = createFailures.find(type); fault != createFailures.end())
            throw PowerAssertionError("Create power assertion (" + type + ")", fault->second);
        AssertionID id = nextID++;
        held[id] = type;
        calls.push_back(Call{Call::Kind::create, type, name, timeoutSeconds, id});
        return id;
    }

    Status releaseAssertion(AssertionID id) noexcept override {
        calls.push_back(Call{Call::Kind::release, {}, {}, 0, id});
        if (auto fault = releaseFailures.find(id); fault != releaseFailures.end())
            return fault->second;
        if (held.erase(id) == 0)
            return static_cast<Status>(0xe00002f0u);
        return 0;
    }

    /// The calls of one kind, in order.
    std::vector<Call> callsOf(Call::Kind kind) const {
        std::vector<Call> out;
        for (const auto& call : calls)
            if (call.kind == kind)
                out.push_back(call);
        return out;
    }

    /// Status to fail the creation of a type with.
    std::map<std::string, Status> createFailures;
    /// Status to fail the release of an identifier with (the assertion stays held).
    std::map<AssertionID, Status> releaseFailures;
    /// What the machine holds now: identifier → type.
    std::map<AssertionID, std::string> held;
    std::vector<Call> calls;
    AssertionID nextID = 1;
};

}  // namespace zavrino::testing
