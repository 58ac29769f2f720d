/*
 * Checks the typed readers that take fields out of parsed JSON, the errors they throw, and the
 * parser and compact writer. The reader tests share one parsed record and run a table of small
 * functions, each paired with the kind of DecodingError it should throw, or none. Further tests
 * fix the text shown for each kind, and require that a document is accepted only as a whole, with
 * nothing but white space around it.
 */
#include "foundation/Json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace zavrino::json {
namespace {

// Parsed before the tests start, so an error here would end the program before any of them ran.
// The fields come in near pairs: 3.0 is a whole number and 3.5 is not, "id" and "lowerId" differ
// only in case, and "huge" is one less than 2 to the power 64, too large for a signed 64-bit
// integer.
const Json kRecord = parseObject(R"({
    "text": "awake", "null": null, "int": 3, "whole": 3.0, "fraction": 3.5, "negative": -2,
    "flag": true, "id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "lowerId": "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
    "notId": "nope", "huge": 18446744073709551615, "list": [1, "two"], "object": {"a": 1}
})");

TEST(JsonTest, ReadersAcceptOnlyTheirOwnType) {
    using Kind = DecodingError::Kind;
    struct Case {
        const char* name;
        // Compares the value itself when success is expected; otherwise it just calls the reader
        // and lets the error out.
        std::function<void()> read;
        std::optional<Kind> error;
    };
    // The functions below capture this reference; it names a constant that outlives them.
    const Json& r = kRecord;
    // A required reader tells an absent key (keyNotFound) from a null (valueNotFound), while an
    // optional one answers none for both but still refuses a wrong type. Numbers convert only
    // without loss: 3.0 reads as the integer 3, and 3.5 is a mismatch. Booleans and numbers never
    // stand in for each other. Text that is no UUID counts as corrupted data, since its type was
    // right.
    const Case cases[] = {
        {"string", [&] { EXPECT_EQ(requireString(r, "text"), "awake"); }, std::nullopt},
        {"string absent", [&] { requireString(r, "absent"); }, Kind::keyNotFound},
        {"string null", [&] { requireString(r, "null"); }, Kind::valueNotFound},
        {"string from number", [&] { requireString(r, "int"); }, Kind::typeMismatch},
        {"optional string absent", [&] { EXPECT_EQ(optionalString(r, "absent"), std::nullopt); },
         std::nullopt},
        {"optional string null", [&] { EXPECT_EQ(optionalString(r, "null"), std::nullopt); }, std::nullopt},
        {"optional string from Boolean", [&] { optionalString(r, "flag"); }, Kind::typeMismatch},
        {"Boolean", [&] { EXPECT_TRUE(requireBool(r, "flag")); }, std::nullopt},
        {"Boolean from number", [&] { requireBool(r, "int"); }, Kind::typeMismatch},
        {"Boolean from text", [&] { optionalBool(r, "text"); }, Kind::typeMismatch},
        {"optional Boolean null", [&] { EXPECT_EQ(optionalBool(r, "null"), std::nullopt); }, std::nullopt},
        {"integer", [&] { EXPECT_EQ(requireInt(r, "int"), 3); }, std::nullopt},
        {"integer written whole", [&] { EXPECT_EQ(requireInt(r, "whole"), 3); }, std::nullopt},
        {"negative integer", [&] { EXPECT_EQ(optionalInt(r, "negative"), -2); }, std::nullopt},
        {"integer with fraction", [&] { requireInt(r, "fraction"); }, Kind::typeMismatch},
        {"integer too large", [&] { requireInt(r, "huge"); }, Kind::typeMismatch},
        {"integer from Boolean", [&] { requireInt(r, "flag"); }, Kind::typeMismatch},
        {"integer from text", [&] { optionalInt(r, "text"); }, Kind::typeMismatch},
        {"integer absent", [&] { requireInt(r, "absent"); }, Kind::keyNotFound},
        {"double", [&] { EXPECT_EQ(requireDouble(r, "fraction"), 3.5); }, std::nullopt},
        {"double from integer", [&] { EXPECT_EQ(optionalDouble(r, "int"), 3.0); }, std::nullopt},
        {"double from Boolean", [&] { requireDouble(r, "flag"); }, Kind::typeMismatch},
        {"double null", [&] { requireDouble(r, "null"); }, Kind::valueNotFound},
        {"date", [&] { EXPECT_EQ(requireDate(r, "fraction"), Date::fromReferenceSeconds(3.5)); },
         std::nullopt},
        {"optional date null", [&] { EXPECT_EQ(optionalDate(r, "null"), std::nullopt); }, std::nullopt},
        {"date from text", [&] { requireDate(r, "text"); }, Kind::typeMismatch},
        {"UUID", [&] { EXPECT_EQ(requireUuid(r, "id").toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"); },
         std::nullopt},
        {"UUID in lower case",
         [&] { EXPECT_EQ(optionalUuid(r, "lowerId"), Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")); },
         std::nullopt},
        {"UUID that is no UUID", [&] { requireUuid(r, "notId"); }, Kind::dataCorrupted},
        {"UUID from number", [&] { optionalUuid(r, "int"); }, Kind::typeMismatch},
        {"array", [&] { EXPECT_EQ(requireArray(r, "list").size(), 2u); }, std::nullopt},
        {"array from object", [&] { requireArray(r, "object"); }, Kind::typeMismatch},
        {"object", [&] { EXPECT_EQ(requireInt(requireObject(r, "object"), "a"), 1); }, std::nullopt},
        {"object from array", [&] { requireObject(r, "list"); }, Kind::typeMismatch},
        {"field of an array", [&] { requireString(r.at("list"), "text"); }, Kind::typeMismatch},
        {"element as string", [&] { EXPECT_EQ(asString(r.at("list").at(1)), "two"); }, std::nullopt},
        {"element as integer from text", [&] { asInt(r.at("list").at(1)); }, Kind::typeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called outside the try block, so an unexpected error leaves the test and is reported by
        // the framework as a failure; later cases then do not run.
        if (!c.error) {
            c.read();
            continue;
        }
        try {
            c.read();
            ADD_FAILURE() << "no error";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), *c.error);
        }
    }
}

TEST(JsonTest, DecodingErrorsCarryThePlatformTextsAndTheKey) {
    struct Case {
        DecodingError::Kind kind;
        const char* text;
    };
    // Four kinds share two sentences: an absent key and a null both read as missing, a wrong type
    // and corrupted data both as a wrong format. Telling them apart takes the kind, not the text.
    const Case cases[] = {
        {DecodingError::Kind::keyNotFound, "The data couldn\u2019t be read because it is missing."},
        {DecodingError::Kind::valueNotFound, "The data couldn\u2019t be read because it is missing."},
        {DecodingError::Kind::typeMismatch,
         "The data couldn\u2019t be read because it isn\u2019t in the correct format."},
        {DecodingError::Kind::dataCorrupted,
         "The data couldn\u2019t be read because it isn\u2019t in the correct format."},
    };
    for (const auto& c : cases) {
        DecodingError error(c.kind, "startDate");
        EXPECT_EQ(error.description(), c.text);
        // The key is carried beside the sentence and does not appear in it.
        EXPECT_EQ(error.key(), "startDate");
    }
}

TEST(JsonTest, DocumentsAreWholeAndCompact) {
    // Keys come out sorted, "a" before "b" although the input has them the other way round, and
    // the spaces are gone.
    EXPECT_EQ(compact(parse(R"( { "b" : [1, 2.5, "x"], "a" : null } )")), R"({"a":null,"b":[1,2.5,"x"]})");
    // A date is written as a plain number of seconds from the reference date, and the half second
    // survives.
    EXPECT_EQ(compact(encodeDate(Date::fromReferenceSeconds(812345678.5))), "812345678.5");
    EXPECT_EQ(parse(" {} \n\t\r "), Json::object());
    // The parser underneath takes a NUL for the end of its input; what follows one is not ignored.
    for (const std::string& text :
         {std::string(""), std::string("{"), std::string("{\"a\":1} trailing"), std::string("// comment\n{}"),
          std::string("{'a':1}"), std::string("{\"records\":[]}\0{\"more\":1}", 25), std::string("{}\0", 3),
          std::string("{\"a\":\"x\0y\"}", 11)}) {
        // The inputs holding a NUL are built with an explicit length, because the plain
        // constructor would stop at the NUL and hide what follows. In the first of them 14
        // characters, the NUL and 10 more make 25.
        SCOPED_TRACE(text);
        try {
            parse(text);
            ADD_FAILURE() << "parsed";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        }
    }
    try {
        // This is valid JSON of the wrong shape, hence a type mismatch and not corrupted data.
        parseObject("[1]");
        ADD_FAILURE() << "parsed";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
    }
}

}  // namespace
}  // namespace zavrino::json
