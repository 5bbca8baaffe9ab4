// Json value, writer and reader: number texts, string quoting, key order, every reader failure
// text, the reader's leniencies, the nesting limit and the accessors' conversions.
#include "format/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <limits>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "format/byte_encodings.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"

namespace vurn {
namespace {

using testing::failure_of;

// Copies the view into an owned string so that the accessor and file tests can append a key or a
// path with +, which a string_view does not offer. It builds the expected text of failures that
// end in a name, such as the missing-key message followed by "size".
std::string json_text(std::string_view v) { return std::string(v); }

// Pins down the number format. A value very near an integer is written as that integer, so
// 2.99999999 gives "3" and 1e-08 gives "0", while 1e-07 is far enough from zero to keep its own
// text. Other values get at most twelve significant digits, so 123456.7890123 ends in .789012.
// Negative zero loses its sign, and infinity and NaN, which JSON cannot express, become null.
TEST(JsonWriter, NumberTexts) {
    // A power of two, so the double is exact. Both signs are tried because -2^63 still fits a
    // signed 64-bit integer while +2^63 does not.
    const double two63 = 9223372036854775808.0;
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {3.0, "3"},
        {2.99999999, "3"},
        {-0.0, "0"},
        {-1e-08, "0"},
        {1e-08, "0"},
        {0.5, "0.5"},
        {1.0 / 3.0, "0.333333333333"},
        {1e-07, "1e-07"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1234567890123.5, "1.23456789012e+12"},
        {1e15, "1000000000000000"},
        {-2.5, "-2.5"},
        {2.5, "2.5"},
        {-3.0, "-3"},
        {0.1, "0.1"},
        {123456.7890123, "123456.789012"},
        {1e20, "1e+20"},
        {-two63, "-9223372036854775808"},
        // Integers of 2^63 and above are written with their exact digits.
        {two63, "9223372036854775808"},
        {18446744073709549568.0, "18446744073709549568"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_serialize(Json(c.value)), c.text) << c.value;
    }
}

// Regression: unsigned counts of 2^63 and above once came back as 2^63 after a write and read.
TEST(JsonWriter, LargeUnsignedRoundTripsThroughText) {
    // Doubles between 2^63 and 2^64 lie 2048 apart. The offset 4096 and the value 2^64 - 4096 are
    // multiples of that step, so all three counts convert without rounding.
    for (std::uint64_t n : {std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 4096,
                            std::numeric_limits<std::uint64_t>::max() - 4095}) {
        const Json written = json_from_u64(n);
        const Json read = parse_json_text(json_serialize(written));
        // The reading is compared with the value that was written, not with n, so this line tests
        // the trip through text alone.
        EXPECT_EQ(json_as_u64(read), json_as_u64(written)) << n;
    }
}

// Each case is checked three ways: the quoting function, the serializer applied to a string value,
// and the reader turning the quoted text back into the original bytes. A change to the escapes on
// one side only therefore shows up here.
TEST(JsonWriter, QuotesStrings) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain/text", "\"plain/text\""},
        {std::string("\"\\\x01\xC3\xA9", 5), "\"\\\"\\\\\\u0001\xC3\xA9\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x00\x1f\x7f", 3), std::string("\"\\u0000\\u001f\x7f\"")},
        {"\x0b", "\"\\u000b\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_quote_string(c.text), c.quoted);
        EXPECT_EQ(json_serialize(Json(c.text)), c.quoted);
        EXPECT_EQ(json_as_string(parse_json_text(c.quoted)), c.text);
    }
}

// Members go in out of order on purpose, and the output must follow the bytes of the keys: "B"
// (0x42) comes before "a" (0x61), and the two-byte key starting with 0xC3 comes last.
TEST(JsonWriter, ObjectsInKeyByteOrderWithoutWhiteSpace) {
    JsonObject members;
    members.emplace("b", Json(1));
    members.emplace("a", Json(JsonArray{Json(true), Json(), Json("x")}));
    members.emplace("B", Json(false));
    members.emplace("\xC3\xA9", Json(2));  // bytes of 0x80 and above sort after ASCII
    members.emplace("z", Json(JsonObject{}));
    EXPECT_EQ(json_serialize(json_from_object(std::move(members))),
              "{\"B\":false,\"a\":[true,null,\"x\"],\"b\":1,\"z\":{},\"\xC3\xA9\":2}");
    EXPECT_EQ(json_serialize(Json(JsonArray{})), "[]");
}

// 9007199254740993 is 2^53 + 1, which no double can hold. It lies halfway between two doubles and
// rounds to the even one, 9007199254740992. The array helpers must also keep the order given, so
// 3,1,2 is not sorted.
TEST(JsonBuilders, IntegersBecomeNearestDoubles) {
    EXPECT_EQ(json_as_number(json_from_u64(9007199254740993ULL)), 9007199254740992.0);
    EXPECT_EQ(json_as_number(json_from_i64(-5)), -5.0);
    const std::vector<std::uint64_t> ids = {3, 1, 2};
    EXPECT_EQ(json_serialize(json_array_from_u64s(ids)), "[3,1,2]");
    EXPECT_EQ(json_to_u64s(json_array_from_u64s(ids)), ids);
    EXPECT_EQ(json_serialize(json_array_from_u64s({7, 8})), "[7,8]");
    EXPECT_EQ(json_null().kind(), JsonKind::Null);
    EXPECT_EQ(json_from_string("s").kind(), JsonKind::String);
}

TEST(JsonValue, CopiesDeeplyAndMovesLeaveSourceValid) {
    Json original(JsonObject{{"k", Json(JsonArray{Json(1), Json(2)})}});
    Json copy = original;
    // The change is made two levels down, inside the array held by the object. A copy that shared
    // its inner array would show the added 3 in the original as well.
    json_as_array(json_at(copy, "k")).push_back(Json(3));
    EXPECT_EQ(json_serialize(original), "{\"k\":[1,2]}");
    EXPECT_EQ(json_serialize(copy), "{\"k\":[1,2,3]}");
    Json moved = std::move(copy);
    EXPECT_EQ(json_serialize(moved), "{\"k\":[1,2,3]}");
    copy = Json("again");  // the moved-from value stays usable
    EXPECT_EQ(json_as_string(copy), "again");
}

// Every text goes through the one-call reader and through a parser set up by hand, and both must
// fail with the same message. Callers and users see these texts, so a change in which check runs
// first can break a case even when the input is still refused.
TEST(JsonReader, FailureTexts) {
    struct Case {
        std::string text;
        std::string_view message;
    };
    const Case cases[] = {
        {"", MSG_UNEXPECTED_JSON_END},
        {" \t\r\n", MSG_UNEXPECTED_JSON_END},
        {"[1,", MSG_UNEXPECTED_JSON_END},
        {"[1,2] x", MSG_TRAILING_JSON_INPUT},
        {"nullx", MSG_TRAILING_JSON_INPUT},
        {"truefalse", MSG_TRAILING_JSON_INPUT},
        {"[1 2]", MSG_EXPECTED_JSON_ARRAY_COMMA},
        {"[1", MSG_EXPECTED_JSON_ARRAY_COMMA},
        {"{\"a\" 1}", MSG_EXPECTED_JSON_OBJECT_COLON},
        {"{\"a\"", MSG_EXPECTED_JSON_OBJECT_COLON},
        {"{\"a\":1 \"b\":2}", MSG_EXPECTED_JSON_OBJECT_COMMA},
        {"{\"a\":1", MSG_EXPECTED_JSON_OBJECT_COMMA},
        {"{\"a\":1,}", MSG_EXPECTED_JSON_STRING},
        {"{a:1}", MSG_EXPECTED_JSON_STRING},
        {"{", MSG_EXPECTED_JSON_STRING},
        {"\"abc", MSG_UNTERMINATED_JSON_STRING},
        {"[\"a\\\"]", MSG_UNTERMINATED_JSON_STRING},
        {"\"abc\\", MSG_BAD_JSON_ESCAPE},
        {"\"\\u12", MSG_BAD_UNICODE_ESCAPE},
        {"\"\\u12g4\"", MSG_BAD_UNICODE_ESCAPE},
        {"\"\\u 12a\"", MSG_BAD_UNICODE_ESCAPE},
        {"\"\\uzzzz\"", MSG_INVALID_STOUL_ARGUMENT},
        {"\"\\u-xyz\"", MSG_INVALID_STOUL_ARGUMENT},
        {"\"\\x\"", MSG_UNSUPPORTED_JSON_ESCAPE},
        {"\"\\U0041\"", MSG_UNSUPPORTED_JSON_ESCAPE},
        {"[1,]", MSG_INVALID_STOD_ARGUMENT},
        {"-", MSG_INVALID_STOD_ARGUMENT},
        {".", MSG_INVALID_STOD_ARGUMENT},
        {"tru", MSG_INVALID_STOD_ARGUMENT},
        {"nul", MSG_INVALID_STOD_ARGUMENT},
        {"+1", MSG_INVALID_STOD_ARGUMENT},
        {"1e400", MSG_STOD_OUT_OF_RANGE},
        {"-1e400", MSG_STOD_OUT_OF_RANGE},
        {"1e-400", MSG_STOD_OUT_OF_RANGE},
        {"[1,{\"a\":[1e999]}]", MSG_STOD_OUT_OF_RANGE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of([&] { parse_json_text(c.text); }), c.message) << c.text;
        // The second run needs a fresh parser for each case, because parsing moves its position.
        JsonParser parser = json_parser_init(c.text);
        EXPECT_EQ(failure_of([&] { parse_json_document(parser); }), c.message) << c.text;
    }
}

TEST(JsonReader, AcceptsWhiteSpaceLiteralsAndEscapes) {
    // All six accepted blanks appear here, including \v and \f, which standard JSON does not
    // allow. The escaped slash is written back without its backslash, while \b keeps its escape.
    const Json doc = parse_json_text(" \v\f[ 1 ,\n2\r\n,\ttrue, false , null ,\"\\/\\b\"]\n ");
    EXPECT_EQ(json_serialize(doc), "[1,2,true,false,null,\"/\\b\"]");

    struct Case {
        const char* text;
        std::string bytes;
    };
    const Case strings[] = {
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\u00E9\"", "\xC3\xA9"},
        {"\"\\u0041\"", "A"},
        {"\"\\u20ac\"", "\xE2\x82\xAC"},
        {"\"\\ud83d\\ude00\"", "\xED\xA0\xBD\xED\xB8\x80"},
        {"\"\\u0000\"", std::string(1, '\0')},
        {"\"raw \x01\xFF bytes\"", "raw \x01\xFF bytes"},
    };
    for (const Case& c : strings) {
        EXPECT_EQ(json_as_string(parse_json_text(c.text)), c.bytes) << c.text;
    }
}

// Only these six bytes are white space; a byte such as 0xA0 is not.
TEST(JsonReader, NoOtherWhiteSpace) {
    // The literal is split because "\xA01" would be read by the compiler as one overlong hex
    // escape. In front of the digit the byte is taken for the start of a number; after a complete
    // value, as in the next check, it is trailing input.
    EXPECT_EQ(failure_of([] { parse_json_text("\xA0" "1"); }), MSG_INVALID_STOD_ARGUMENT);
    EXPECT_EQ(failure_of([] { parse_json_text("1\xA0"); }), MSG_TRAILING_JSON_INPUT);
}

// The reader accepts more than the JSON grammar: leading zeros, a missing digit before or after
// the point, and an exponent without digits, which is ignored, so "1e+" is 1.
TEST(JsonReader, LenientNumbers) {
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {
        {"007", 7.0}, {".5", 0.5}, {"-.5", -0.5}, {"1e", 1.0},     {"1e+", 1.0},
        {"1E2", 100.0}, {"2.5e-1", 0.25}, {"-12", -12.0}, {"1.", 1.0}, {"0.1", 0.1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_as_number(parse_json_text(c.text)), c.value) << c.text;
    }
    const double negative_zero = json_as_number(parse_json_text("-0"));
    // Negative zero compares equal to zero, so this check cannot see the sign; the signbit check
    // after it does. The reader keeps the sign and the writer drops it.
    EXPECT_EQ(negative_zero, 0.0);
    EXPECT_TRUE(std::signbit(negative_zero));
    EXPECT_EQ(json_serialize(Json(negative_zero)), "0");
    // "1." followed by a non-digit reads as 1 inside an array too.
    EXPECT_EQ(json_serialize(parse_json_text("[1.]")), "[1]");
}

TEST(JsonReader, RepeatedKeyKeepsFirstValueButReadsLater) {
    EXPECT_EQ(json_serialize(parse_json_text("{\"a\":1,\"b\":2,\"a\":{\"x\":[3]}}")),
              "{\"a\":1,\"b\":2}");
    // The value of a repeated key is still parsed before it is dropped, so a syntax error inside
    // it fails the whole text.
    EXPECT_EQ(failure_of([] { parse_json_text("{\"a\":1,\"a\":[1 2]}"); }), MSG_EXPECTED_JSON_ARRAY_COMMA);
    // Keys arriving out of order still end up in byte order.
    EXPECT_EQ(json_serialize(parse_json_text("{\"b\":1,\"a\":2}")), "{\"a\":2,\"b\":1}");
    // Out of order and repeated at once: still the first value of each key.
    EXPECT_EQ(json_serialize(parse_json_text("{\"c\":1,\"b\":2,\"c\":3,\"a\":4,\"b\":5,\"a\":6}")),
              "{\"a\":4,\"b\":2,\"c\":1}");
    // A key written with an escape is the same key as its plain spelling.
    EXPECT_EQ(json_serialize(parse_json_text("{\"\\u0061\":1,\"a\":2}")), "{\"a\":1}");
}

// Objects are sorted arrays of members; each map operation keeps them sorted and unique, the way
// the std::map they replace behaved.
TEST(JsonObjectMembers, MapOperations) {
    // The object is changed step by step, and the full serialized text is compared at the main
    // stages, so one check covers order, uniqueness and values together.
    JsonObject object{{"m", 1}, {"c", 2}, {"x", 3}, {"c", 4}};  // the list keeps the first "c"
    EXPECT_EQ(json_serialize(Json(object)), "{\"c\":2,\"m\":1,\"x\":3}");

    EXPECT_FALSE(object.emplace("c", 9).second);  // present: left as it is
    EXPECT_TRUE(object.emplace("a", 5).second);   // before every member
    // The hint is wrong on purpose: "x" is already present, so "n" does not belong at the end. The
    // member must still land between "m" and "x", and the returned iterator must point at it.
    EXPECT_TRUE(object.try_emplace(object.end(), "n", 6)->second == Json(6));
    // The false in the result means that no member was added, not that nothing happened: the value
    // of "m" is replaced, as the serialized text below shows.
    EXPECT_FALSE(object.insert_or_assign("m", "replaced").second);
    EXPECT_TRUE(object.insert_or_assign("z", true).second);
    EXPECT_TRUE(object["new"].is_null());  // operator[] adds a null member
    object["x"] = Json(7);
    EXPECT_EQ(json_serialize(Json(object)),
              "{\"a\":5,\"c\":2,\"m\":\"replaced\",\"n\":6,\"new\":null,\"x\":7,\"z\":true}");

    EXPECT_EQ(object.size(), 7u);
    EXPECT_TRUE(object.contains("n"));
    EXPECT_EQ(object.count("nope"), 0u);
    EXPECT_EQ(object.find("nope"), object.end());
    EXPECT_EQ(object.at("c"), Json(2));
    EXPECT_THROW((void)object.at("nope"), std::out_of_range);
    EXPECT_EQ(object.erase("new"), 1u);
    EXPECT_EQ(object.erase("new"), 0u);
    object.erase(object.find("a"));
    EXPECT_EQ(json_serialize(Json(object)), "{\"c\":2,\"m\":\"replaced\",\"n\":6,\"x\":7,\"z\":true}");

    // merge takes the members this object lacks and leaves the rest where they were.
    JsonObject source{{"c", "theirs"}, {"d", 8}, {"zz", 9}};
    // Both objects hold "c", so the target keeps "mine" and the source keeps its own "c", while
    // "d" and "zz" leave the source.
    JsonObject target{{"c", "mine"}, {"e", 1}};
    target.merge(source);
    EXPECT_EQ(json_serialize(Json(target)), "{\"c\":\"mine\",\"d\":8,\"e\":1,\"zz\":9}");
    EXPECT_EQ(json_serialize(Json(source)), "{\"c\":\"theirs\"}");

    // Equality is by members: insertion order does not matter.
    JsonObject other;
    // The keys are added in descending order, the reverse of how the object stores them.
    for (const char* key : {"z", "x", "n", "m", "c"}) other.emplace(key, object.at(key));
    EXPECT_TRUE(other == object);
    // The key sets still match after this, so the inequality must come from the value, which was
    // 2.
    other["c"] = Json(3);
    EXPECT_FALSE(other == object);
}

// Keys of every length and form (inline, a manifest key held as a constant, a heap copy) keep
// their bytes through copies, moves and assignments, and order by unsigned bytes.
TEST(JsonObjectMembers, KeysOfEveryForm) {
    // The lengths sit on both sides of a boundary, at 15 and 16 bytes. The key with zero bytes
    // inside has an explicit length of 10, so code that stops at a zero byte would lose part of
    // it.
    const std::string keys[] = {
        "",
        "fifteen_bytes__",
        "uncompressed_logical_byte_count",             // a manifest key
        "sixteen_bytes___",                            // not one: a copy of its own
        std::string(1000, 'k'),
        std::string("nul\0in\0key", 10),
        "\xC3\xA9",
    };
    for (const std::string& text : keys) {
        SCOPED_TRACE(text.size());
        const JsonKey key(text);
        EXPECT_EQ(key.view(), text);
        JsonKey copy = key;
        EXPECT_EQ(copy, key);
        JsonKey moved = std::move(copy);
        EXPECT_EQ(std::string(moved), text);
        JsonKey assigned("short");
        // Assigning over an existing short key, and then replacing the result with a long one,
        // makes each form both the new content and the content being overwritten.
        assigned = moved;
        EXPECT_EQ(assigned, text);
        assigned = JsonKey("another key that is rather long");
        EXPECT_EQ(assigned, "another key that is rather long");
    }

    JsonObject object;
    // Each key's length is stored as its value, so the loop below can tell whether a value stayed
    // with its key while members moved during insertion.
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) object.emplace(*it, Json(it->size()));
    std::vector<std::string> order;
    for (const auto& [key, value] : object) {
        EXPECT_EQ(json_as_u64(value), key.size());
        order.push_back(key);
    }
    std::vector<std::string> expected(std::begin(keys), std::end(keys));
    // std::string compares bytes as unsigned, so this sort gives the expected order independently
    // of JsonKey, with the 0xC3 key last.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(parse_json_text(json_serialize(Json(object))) == Json(object));
}

// An object whose keys arrive in reverse order is sorted once, not member by member.
TEST(JsonObjectMembers, LargeUnsortedObjectReads) {
    constexpr int COUNT = 200000;
    std::string text = "{";
    for (int i = COUNT - 1; i >= 0; --i) {
        // Adding 1000000 gives every number seven digits, so byte order and numeric order agree.
        // The smallest key is then k1000000, and k1123456 must carry 123456.
        text += "\"k" + std::to_string(1000000 + i) + "\":" + std::to_string(i);
        text += i == 0 ? "}" : ",";
    }
    const Json document = parse_json_text(text);
    const JsonObject& members = json_as_object(document);
    ASSERT_EQ(members.size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(members.begin()->first, "k1000000");
    EXPECT_EQ(json_as_u64(json_at(document, "k1123456")), 123456u);
}

// The limit is inclusive: JSON_MAX_DEPTH open brackets are accepted and one more is refused.
// Arrays and objects are both tested, since each kind of nesting must count towards it.
TEST(JsonReader, NestingLimit) {
    const auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_NO_THROW(parse_json_text(nested(JSON_MAX_DEPTH, '[', ']')));
    EXPECT_EQ(failure_of([&] { parse_json_text(nested(JSON_MAX_DEPTH + 1, '[', ']')); }),
              MSG_JSON_NESTING_TOO_DEEP);
    std::string objects;
    // The <= makes this loop run JSON_MAX_DEPTH + 1 times, one level too many, and the line below
    // adds the same number of closing braces, so depth is the only fault.
    for (std::size_t i = 0; i <= JSON_MAX_DEPTH; ++i) objects += "{\"k\":";
    objects += "1" + std::string(JSON_MAX_DEPTH + 1, '}');
    EXPECT_EQ(failure_of([&] { parse_json_text(objects); }), MSG_JSON_NESTING_TOO_DEEP);
    // A hostile text far beyond the limit fails the same way instead of exhausting the stack.
    EXPECT_EQ(failure_of([] { parse_json_text(std::string(1'000'000, '[')); }), MSG_JSON_NESTING_TOO_DEEP);
    // The caller names whose fault the depth is; every other failure keeps the reader's text.
    EXPECT_EQ(failure_of([&] { parse_json_text(nested(JSON_MAX_DEPTH + 1, '[', ']'), "list too deep"); }),
              "list too deep");
    // The custom text replaces the depth message alone; a text that ends early still reports the
    // normal one.
    EXPECT_EQ(failure_of([&] { parse_json_text("[1,", "list too deep"); }), MSG_UNEXPECTED_JSON_END);
}

// Calls the parser's rules one at a time on a shared position, to show where each one stops. A
// rule that takes too much or too little would make the next one fail on valid input.
TEST(JsonParserRules, PositionsAfterEachRule) {
    JsonParser parser = json_parser_init("  1e+] ");
    EXPECT_EQ(parse_json_number(parser), 1.0);
    EXPECT_EQ(parser.pos, 5u);  // behind the whole span "1e+", not just the "1" converted
    // A character that does not match is not consumed, so the caller can go on to test for another
    // one.
    EXPECT_FALSE(expect_json_char(parser, ','));
    EXPECT_EQ(parser.pos, 5u);
    EXPECT_TRUE(expect_json_char(parser, ']'));
    // Blanks are skipped even when the expected character is missing, so a failed call may still
    // move the position, here from 6 to 7.
    EXPECT_FALSE(expect_json_char(parser, ']'));
    EXPECT_EQ(parser.pos, 7u);  // blanks skipped, stopped at the end

    JsonParser values = json_parser_init("[1] {\"k\":\"v\"} \"s\" x");
    EXPECT_EQ(json_serialize(parse_json_array(values)), "[1]");
    EXPECT_EQ(json_serialize(parse_json_object(values)), "{\"k\":\"v\"}");
    EXPECT_EQ(parse_json_string(values), "s");
    // Only "x" is left, which opens none of the three kinds, so each rule must report its own
    // message.
    EXPECT_EQ(failure_of([&] { parse_json_array(values); }), MSG_EXPECTED_JSON_ARRAY);
    EXPECT_EQ(failure_of([&] { parse_json_object(values); }), MSG_EXPECTED_JSON_OBJECT);
    EXPECT_EQ(failure_of([&] { parse_json_string(values); }), MSG_EXPECTED_JSON_STRING);

    // The value rule does not look at what follows the literal. It stops after four characters,
    // and rejecting the "x" is left to the document level, as the "nullx" case in the failure
    // table shows.
    JsonParser literal = json_parser_init("nullx");
    EXPECT_TRUE(parse_json_value(literal).is_null());
    EXPECT_EQ(literal.pos, 4u);
}

TEST(JsonAccessors, WrongKindsAndMissingKeys) {
    const Json doc = parse_json_text("{\"n\":5,\"s\":\"text\",\"a\":[1,2],\"b\":true}");
    EXPECT_EQ(failure_of([&] { json_at(doc, "size"); }), json_text(MSG_MISSING_JSON_KEY) + "size");
    // Looking up a key in an array is reported as a wrong kind, not as a missing key.
    EXPECT_EQ(failure_of([&] { json_at(json_at(doc, "a"), "n"); }), MSG_BAD_VARIANT_ACCESS);
    // The fallback stands in for an absent member only. One that is present but is not a number
    // still fails.
    EXPECT_EQ(failure_of([&] { json_get_u64_or(doc, "s", 1); }), MSG_BAD_VARIANT_ACCESS);
    EXPECT_EQ(failure_of([&] { json_as_string(json_at(doc, "n")); }), MSG_BAD_VARIANT_ACCESS);
    EXPECT_EQ(failure_of([&] { json_as_number(json_at(doc, "s")); }), MSG_BAD_VARIANT_ACCESS);
    EXPECT_EQ(failure_of([&] { json_as_array(doc); }), MSG_BAD_VARIANT_ACCESS);
    EXPECT_EQ(failure_of([&] { json_as_object(json_at(doc, "a")); }), MSG_BAD_VARIANT_ACCESS);
    EXPECT_EQ(failure_of([&] { json_contains(json_at(doc, "a"), "x"); }), MSG_BAD_VARIANT_ACCESS);
    EXPECT_EQ(failure_of([&] { json_to_u64s(parse_json_text("[1,\"2\"]")); }), MSG_BAD_VARIANT_ACCESS);
    EXPECT_EQ(failure_of([&] { json_as_u64(json_at(doc, "b")); }), MSG_BAD_VARIANT_ACCESS);

    EXPECT_EQ(json_get_u64_or(doc, "n", 9), 5u);
    EXPECT_EQ(json_get_u64_or(doc, "absent", 9), 9u);
    EXPECT_TRUE(json_contains(doc, "s"));
    EXPECT_FALSE(json_contains(doc, "S"));
    EXPECT_TRUE(json_as_bool(json_at(doc, "b")));
    EXPECT_EQ(json_as_string_ref(json_at(doc, "s")), "text");
}

// Fractions are cut towards zero, so 3.9 gives 3 and -0.5 gives 0. Negative values down to -2^63
// wrap modulo 2^64: -2.7 becomes -2 and then 2^64 - 2. Anything below that range, from 2^64 up,
// infinite or NaN gives 2^63, so that result alone does not prove the number was 2^63.
TEST(JsonAccessors, NumberToU64Conversions) {
    const std::uint64_t two63 = std::uint64_t{1} << 63;
    struct Case {
        double number;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {3.9, 3},
        {0.0, 0},
        {-0.5, 0},
        {-1.0, std::numeric_limits<std::uint64_t>::max()},
        {-2.7, std::numeric_limits<std::uint64_t>::max() - 1},
        {-9223372036854775808.0, two63},
        {9223372036854775808.0, two63},
        {18446744073709549568.0, 18446744073709549568ULL},
        {18446744073709551616.0, two63},
        {1e300, two63},
        {-1e19, two63},
        {std::numeric_limits<double>::quiet_NaN(), two63},
        {std::numeric_limits<double>::infinity(), two63},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_as_u64(Json(c.number)), c.expected) << c.number;
    }
}

TEST(JsonFiles, LoadJsonFile) {
    const testing::ScratchDir dir;
    write_text_file(dir / "plan.json", "{\"ids\":[1,2,3]}\n");
    // The file ends in a line feed, which must not count as trailing input. The expected vector
    // stands in parentheses because the macro would otherwise split it at its commas.
    EXPECT_EQ(json_to_u64s(json_at(load_json_file(dir / "plan.json"), "ids")),
              (std::vector<std::uint64_t>{1, 2, 3}));
    const auto missing = dir / "missing.json";
    EXPECT_EQ(failure_of([&] { load_json_file(missing); }), json_text(MSG_CANNOT_OPEN_FILE) + missing.string());
}

// A manifest-sized document survives a write and read unchanged.
TEST(JsonFiles, LargeDocumentRoundTrip) {
    JsonArray files;
    files.reserve(20000);
    for (std::uint64_t i = 0; i < 20000; ++i) {
        JsonObject entry;
        entry.emplace("path", Json("dir/" + std::to_string(i) + ".txt"));
        // The largest size is 19999 * 4099 = 81975901, far below 2^53, so each number is exact as
        // a double and the documents can be compared for equality.
        entry.emplace("size", json_from_u64(i * 4099));
        entry.emplace("chunks", json_array_from_u64s(std::vector<std::uint64_t>{i, i + 1}));
        files.emplace_back(std::move(entry));
    }
    const Json doc(JsonObject{{"files", Json(std::move(files))}});
    const std::string text = json_serialize(doc);
    EXPECT_TRUE(parse_json_text(text) == doc);
    const Bytes bytes(text.begin(), text.end());
    // Reading from bytes and writing again must give the identical text, which also shows that the
    // written form of a document is stable.
    EXPECT_EQ(json_serialize(parse_json_bytes(bytes)), text);
}

}  // namespace
}  // namespace vurn
