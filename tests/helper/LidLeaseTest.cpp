/*
 * Checks how a lid lease travels to JSON and back, and at which stage bad input is turned down.
 * Where a table drives the test, a lambda changes a minimal lease, and the loop after the table
 * compares the result with what decoding, encoding or equality gives. Decoding and validity are
 * separate stages: a body can decode without error into a lease whose isValid() is false. Encoding
 * has its own refusal, for deadlines that JSON has no number for.
 */
#include "common/LidLease.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace zavrino {
namespace {

using Kind = json::DecodingError::Kind;

// Upper case on purpose: the encoder's output is compared with this very text, while lower-case
// input must decode to the same identifier.
constexpr const char* kID = "0F8E5C1A-2B3D-4E5F-8A9B-0C1D2E3F4A5B";

// Dereferences the parse result unchecked, so kID must stay a well-formed UUID.
Uuid id() {
    return *Uuid::parse(kID);
}

// Sets nothing but the session, so the other fields keep the type's defaults. The tables rely on
// those defaults being false flags and absent optionals: this lease must equal the one decoded
// from a body with both flags false and no other rule.
LidLease minimal() {
    LidLease lease;
    lease.sessionID = id();
    return lease;
}

// Takes a plain function pointer, so only lambdas without captures fit. Each call starts from a
// new minimal lease, which keeps one table row from leaking into another.
LidLease with(void (*change)(LidLease&)) {
    LidLease lease = minimal();
    change(lease);
    return lease;
}

// Leaves out stopOnBattery, which is required, so each caller has to supply it. An empty argument
// adds no comma and gives a well-formed object that lacks just that key, which is how the
// keyNotFound row is made; body("\"stopOnBattery\":1") gives the same object with a number where a
// Boolean belongs.
std::string body(const std::string& fields) {
    return std::string("{\"sessionID\":\"") + kID + "\",\"thermalProtection\":false" +
           (fields.empty() ? "" : "," + fields) + "}";
}

// Covers three outcomes: decoded and valid, decoded but invalid, and not decoded at all. A
// threshold of 101 or a continuous deadline of 0 has the right JSON type, so it decodes and only
// isValid() turns it down, whereas 20.5 cannot become an integer and fails as a type mismatch.
TEST(LidLeaseTest, DecodesAndChecksBodies) {
    struct Case {
        const char* name;
        std::string text;
        // Decoded lease and its validity, or the decoding failure.
        std::optional<LidLease> lease;
        // Read only when a lease is expected; the failure rows fill it with false as a
        // placeholder.
        bool valid;
        // Read only when no lease is expected; the other rows leave it value-initialized.
        Kind failure;
    };
    // Neighbouring rows mark the edges. The threshold range includes both 0 and 100, a continuous
    // deadline must be above 0 though 1e-9 is enough, and an absolute deadline may be zero or
    // negative because it counts from a reference date. A null reads as absent for an optional
    // field but is valueNotFound for a required one. After the closing brace whitespace is
    // accepted, but another byte, even a NUL, corrupts the body.
    const Case cases[] = {
        {"minimal", body("\"stopOnBattery\":false"), minimal(), true, {}},
        {"lower-case identifier",
         "{\"sessionID\":\"0f8e5c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b\",\"thermalProtection\":false,"
         "\"stopOnBattery\":false}",
         minimal(),
         true,
         {}},
        {"every field",
         std::string("{\"stopOnBattery\":true,\"thermalProtection\":true,\"lowBatteryThreshold\":20,"
                     "\"absoluteDeadline\":100.5,\"continuousDeadline\":3600.25,\"sessionID\":\"") +
             kID + "\"}",
         with([](LidLease& l) {
             l.continuousDeadline = 3600.25;
             // Reference seconds, the same unit as the bare number in the body, so 100.5 must
             // arrive without an epoch shift.
             l.absoluteDeadline = Date::fromReferenceSeconds(100.5);
             l.lowBatteryThreshold = 20;
             l.thermalProtection = true;
             l.stopOnBattery = true;
         }),
         true,
         {}},
        {"null optionals read as absent",
         body("\"stopOnBattery\":false,\"continuousDeadline\":null,\"absoluteDeadline\":null,"
              "\"lowBatteryThreshold\":null"),
         minimal(),
         true,
         {}},
        {"unknown keys ignored",
         body("\"stopOnBattery\":false,\"owner\":\"someone\",\"extra\":{\"a\":[1]}"),
         minimal(),
         true,
         {}},
        {"whole-valued threshold written as a fraction",
         body("\"stopOnBattery\":false,\"lowBatteryThreshold\":20.0"),
         with([](LidLease& l) { l.lowBatteryThreshold = 20; }),
         true,
         {}},
        {"threshold 0",
         body("\"stopOnBattery\":false,\"lowBatteryThreshold\":0"),
         with([](LidLease& l) { l.lowBatteryThreshold = 0; }),
         true,
         {}},
        {"threshold 100",
         body("\"stopOnBattery\":false,\"lowBatteryThreshold\":100"),
         with([](LidLease& l) { l.lowBatteryThreshold = 100; }),
         true,
         {}},
        {"threshold 101",
         body("\"stopOnBattery\":false,\"lowBatteryThreshold\":101"),
         with([](LidLease& l) { l.lowBatteryThreshold = 101; }),
         false,
         {}},
        {"threshold -1",
         body("\"stopOnBattery\":false,\"lowBatteryThreshold\":-1"),
         with([](LidLease& l) { l.lowBatteryThreshold = -1; }),
         false,
         {}},
        {"continuous deadline 0",
         body("\"stopOnBattery\":false,\"continuousDeadline\":0"),
         with([](LidLease& l) { l.continuousDeadline = 0.0; }),
         false,
         {}},
        {"negative continuous deadline",
         body("\"stopOnBattery\":false,\"continuousDeadline\":-5"),
         with([](LidLease& l) { l.continuousDeadline = -5.0; }),
         false,
         {}},
        {"tiny positive continuous deadline",
         body("\"stopOnBattery\":false,\"continuousDeadline\":1e-9"),
         with([](LidLease& l) { l.continuousDeadline = 1e-9; }),
         true,
         {}},
        {"huge continuous deadline",
         body("\"stopOnBattery\":false,\"continuousDeadline\":1.7e308"),
         with([](LidLease& l) { l.continuousDeadline = 1.7e308; }),
         true,
         {}},
        {"absolute deadline at the reference date",
         body("\"stopOnBattery\":false,\"absoluteDeadline\":0"),
         with([](LidLease& l) { l.absoluteDeadline = Date::fromUnixSeconds(978307200); }),
         true,
         {}},
        {"absolute deadline before 1970",
         body("\"stopOnBattery\":false,\"absoluteDeadline\":-2e9"),
         with([](LidLease& l) { l.absoluteDeadline = Date::fromReferenceSeconds(-2e9); }),
         true,
         {}},
        {"number too large for a double", body("\"stopOnBattery\":false,\"continuousDeadline\":1e400"),
         std::nullopt, false, Kind::dataCorrupted},
        {"missing stopOnBattery", body(""), std::nullopt, false, Kind::keyNotFound},
        {"null stopOnBattery", body("\"stopOnBattery\":null"), std::nullopt, false, Kind::valueNotFound},
        {"missing sessionID", "{\"thermalProtection\":false,\"stopOnBattery\":false}", std::nullopt, false,
         Kind::keyNotFound},
        {"sessionID that is no UUID",
         "{\"sessionID\":\"{0F8E5C1A-2B3D-4E5F-8A9B-0C1D2E3F4A5B}\",\"thermalProtection\":false,"
         "\"stopOnBattery\":false}",
         std::nullopt, false, Kind::dataCorrupted},
        {"sessionID as a number", "{\"sessionID\":7,\"thermalProtection\":false,\"stopOnBattery\":false}",
         std::nullopt, false, Kind::typeMismatch},
        {"Boolean as a number", body("\"stopOnBattery\":1"), std::nullopt, false, Kind::typeMismatch},
        {"Boolean as text", body("\"stopOnBattery\":\"true\""), std::nullopt, false, Kind::typeMismatch},
        {"deadline as text", body("\"stopOnBattery\":false,\"continuousDeadline\":\"60\""), std::nullopt,
         false, Kind::typeMismatch},
        {"absolute deadline as a Boolean", body("\"stopOnBattery\":false,\"absoluteDeadline\":true"),
         std::nullopt, false, Kind::typeMismatch},
        {"fractional threshold", body("\"stopOnBattery\":false,\"lowBatteryThreshold\":20.5"), std::nullopt,
         false, Kind::typeMismatch},
        {"threshold beyond 64 bits", body("\"stopOnBattery\":false,\"lowBatteryThreshold\":1e30"),
         std::nullopt, false, Kind::typeMismatch},
        {"array", "[]", std::nullopt, false, Kind::typeMismatch},
        {"empty body", "", std::nullopt, false, Kind::dataCorrupted},
        {"truncated", "{\"sessionID\":", std::nullopt, false, Kind::dataCorrupted},
        {"whitespace after the body", body("\"stopOnBattery\":false") + " \n\t", minimal(), true, {}},
        {"bytes after the body", body("\"stopOnBattery\":false") + "x", std::nullopt, false,
         Kind::dataCorrupted},
        {"a NUL and more after the body", body("\"stopOnBattery\":false") + std::string("\0{}", 3),
         std::nullopt, false, Kind::dataCorrupted},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since all rows share the same assertions.
        SCOPED_TRACE(c.name);
        if (c.lease) {
            const LidLease decoded = LidLease::decode(c.text);
            EXPECT_EQ(decoded, *c.lease);
            EXPECT_EQ(decoded.isValid(), c.valid);
        } else {
            // Caught by hand because EXPECT_THROW would check only the type, and the kind of
            // failure matters here. An exception of another type leaves the loop and fails the
            // test.
            try {
                (void)LidLease::decode(c.text);
                // Records the failure without leaving the function, so the remaining rows still
                // run.
                ADD_FAILURE() << "decoded";
            } catch (const json::DecodingError& error) {
                EXPECT_EQ(error.kind(), c.failure);
            }
        }
    }
}

// JSON has no NaN or infinity. NaN also compares false with every number, so a check that merely
// rejects values at or below 0 would let it through; hence both deadlines are tried with NaN and
// with either infinity.
TEST(LidLeaseTest, NonFiniteDeadlinesAreInvalidAndRefusedByTheEncoder) {
    struct Case {
        const char* name;
        LidLease lease;
    };
    const Case cases[] = {
        {"continuous NaN", with([](LidLease& l) { l.continuousDeadline = std::nan(""); })},
        {"continuous +infinity",
         with([](LidLease& l) { l.continuousDeadline = std::numeric_limits<double>::infinity(); })},
        {"continuous -infinity",
         with([](LidLease& l) { l.continuousDeadline = -std::numeric_limits<double>::infinity(); })},
        {"absolute NaN",
         with([](LidLease& l) { l.absoluteDeadline = Date::fromReferenceSeconds(std::nan("")); })},
        {"absolute +infinity", with([](LidLease& l) {
             l.absoluteDeadline = Date::fromReferenceSeconds(std::numeric_limits<double>::infinity());
         })},
        {"absolute -infinity", with([](LidLease& l) {
             l.absoluteDeadline = Date::fromReferenceSeconds(-std::numeric_limits<double>::infinity());
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.lease.isValid());
        // Written as null, the deadline would come back absent and the lease valid.
        EXPECT_THROW((void)c.lease.encode(), LidLease::EncodingError);
    }
}

// Starts from the smallest lease, where absent optionals must leave no key behind, and then fills
// every field.
TEST(LidLeaseTest, EncodesOnlyPresentFieldsWithUpperCaseIdentifierAndReferenceDate) {
    // Both sides are parsed before comparing, so key order and spacing do not matter, while an
    // extra key such as a null deadline would.
    EXPECT_EQ(json::parse(minimal().encode()),
              json::parse(std::string("{\"sessionID\":\"") + kID +
                          "\",\"thermalProtection\":false,\"stopOnBattery\":false}"));

    LidLease full = minimal();
    // Parsed from lower case while the expected text holds kID, so the encoder has to write upper
    // case itself.
    full.sessionID = *Uuid::parse("0f8e5c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b");
    full.continuousDeadline = 7200.5;
    // One day after the reference date, given in Unix seconds: 978307200 + 86400 must be written
    // as 86400.
    full.absoluteDeadline = Date::fromUnixSeconds(978307200.0 + 86400.0);
    full.lowBatteryThreshold = 15;
    full.thermalProtection = true;
    full.stopOnBattery = true;
    const json::Json encoded = json::parse(full.encode());
    EXPECT_EQ(encoded, json::parse(std::string("{\"sessionID\":\"") + kID +
                                   "\",\"continuousDeadline\":7200.5,\"absoluteDeadline\":86400,"
                                   "\"lowBatteryThreshold\":15,\"thermalProtection\":true,"
                                   "\"stopOnBattery\":true}"));
    // The fractional deadline, 7200.5, is exact in binary, so the round trip can be compared with
    // plain equality.
    EXPECT_EQ(LidLease::decode(full.encode()), full);
}

// Each row makes one change to the same base, so a field left out of the comparison shows up as
// two leases wrongly equal.
TEST(LidLeaseTest, EqualityComparesEveryFieldExactly) {
    struct Case {
        const char* name;
        void (*change)(LidLease&);
    };
    const Case cases[] = {
        {"stopOnBattery", [](LidLease& l) { l.stopOnBattery = true; }},
        {"thermalProtection", [](LidLease& l) { l.thermalProtection = true; }},
        {"session", [](LidLease& l) { l.sessionID = Uuid::random(); }},
        {"deadline by a hair", [](LidLease& l) { l.continuousDeadline = std::nextafter(100.0, 200.0); }},
        {"deadline absent", [](LidLease& l) { l.continuousDeadline.reset(); }},
        {"absolute deadline present", [](LidLease& l) { l.absoluteDeadline = Date(); }},
        {"threshold", [](LidLease& l) { l.lowBatteryThreshold = 21; }},
    };
    // Holds a deadline and a threshold from the start, so that removing the one or moving the
    // other from 20 to 21 is a single difference.
    auto base = [] {
        LidLease l = minimal();
        l.continuousDeadline = 100.0;
        l.lowBatteryThreshold = 20;
        return l;
    };
    // The control: two separately built bases are equal, so the inequalities below come from the
    // change alone.
    EXPECT_EQ(base(), base());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LidLease other = base();
        c.change(other);
        EXPECT_NE(base(), other);
    }
}

}  // namespace
}  // namespace zavrino
