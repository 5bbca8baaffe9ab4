// The update-list reader: every malformed text and shape refused with the one message that
// names it (and the exit class that message takes), what a well-formed list reads as, and the
// memory it counts while it reads.
#include "format/update_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "commands/exit_codes.hpp"
#include "format/archive_paths.hpp"
#include "platform/error.hpp"

namespace vurn {
namespace {

using testing::bytes_of;

struct Refusal {
    std::string message;
    int exit_class = 0;
};

Refusal refusal_of(std::string_view text) {
    try {
        parse_update_list(text);
    } catch (const VurnError& error) {
        return {error.what(), exit_code_for_error(error)};
    }
    return {"<read>", 0};
}

std::string at_offset(std::string_view fixed, std::size_t offset) { return std::string(fixed) + std::to_string(offset); }
std::string followed_by(std::string_view fixed, std::string_view detail) { return std::string(fixed).append(detail); }

// Regression: a list that was not JSON, or JSON of another shape, failed with the reader's or the
// standard library's own words ("bad variant access", "missing JSON key: updates", "invalid stod
// argument") in the internal class 5; a repeated key kept its first value, a lone surrogate was
// taken into a path, and lenient base64 stored other bytes than the text spelled. Each is now the
// user's mistake, named with where it lies.
TEST(UpdateList, EveryMalformedListIsRefusedWithItsFault) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
        int exit_class = 1;
    };
    const std::string ok = R"({"path":"ok.txt","data_base64":"b2s="})";
    const std::vector<Case> cases = {
        // the text
        {"empty", "", at_offset(MSG_UPDATE_LIST_CUT_SHORT, 0)},
        {"blank", " \n\t", at_offset(MSG_UPDATE_LIST_CUT_SHORT, 3)},
        {"cut inside the array", R"({"updates":[)", at_offset(MSG_UPDATE_LIST_CUT_SHORT, 12)},
        {"cut inside a string", R"({"updates":[{"path":"a)", at_offset(MSG_UPDATE_LIST_CUT_SHORT, 22)},
        {"cut after a backslash", R"({"updates":[{"path":"a\)", at_offset(MSG_UPDATE_LIST_CUT_SHORT, 23)},
        {"cut inside a unicode escape", R"({"updates":[{"path":"a\u00)", at_offset(MSG_UPDATE_LIST_CUT_SHORT, 26)},
        {"not JSON at all", "hello", at_offset(MSG_UPDATE_LIST_SYNTAX, 0)},
        {"a missing colon", R"({"updates" [)", at_offset(MSG_UPDATE_LIST_SYNTAX, 11)},
        {"a comma too many in the list", R"({"updates":[)" + ok + ",]}", at_offset(MSG_UPDATE_LIST_SYNTAX, 51)},
        {"a comma too many in an update", R"({"updates":[{"path":"a","data_base64":"",}]})",
         at_offset(MSG_UPDATE_LIST_SYNTAX, 41)},
        {"a key not quoted", R"({updates:[]})", at_offset(MSG_UPDATE_LIST_SYNTAX, 1)},
        {"text after the list", R"({"updates":[)" + ok + "]} x", at_offset(MSG_UPDATE_LIST_TRAILING, 53)},
        {"a second document", R"({"updates":[)" + ok + "]}{}", at_offset(MSG_UPDATE_LIST_TRAILING, 52)},
        {"vertical tab as white space", "{\v\"updates\":[]}", at_offset(MSG_UPDATE_LIST_SYNTAX, 1)},
        {"a raw line feed in a string", "{\"updates\":[{\"path\":\"a\nb\",\"data_base64\":\"\"}]}",
         at_offset(MSG_UPDATE_LIST_CONTROL, 22)},
        {"an unknown escape", R"({"updates":[{"path":"a\x","data_base64":""}]})", at_offset(MSG_UPDATE_LIST_BAD_ESCAPE, 22)},
        {"a unicode escape of three digits", R"({"updates":[{"path":"\u12G4","data_base64":""}]})",
         at_offset(MSG_UPDATE_LIST_BAD_ESCAPE, 21)},
        {"a lone high surrogate", R"({"updates":[{"path":"a\ud800","data_base64":""}]})",
         at_offset(MSG_UPDATE_LIST_LONE_SURROGATE, 22)},
        {"a high surrogate before a letter", R"({"updates":[{"path":"\ud800\u0041","data_base64":""}]})",
         at_offset(MSG_UPDATE_LIST_LONE_SURROGATE, 21)},
        {"a lone low surrogate", R"({"updates":[{"path":"\udc00","data_base64":""}]})",
         at_offset(MSG_UPDATE_LIST_LONE_SURROGATE, 21)},
        {"a lone surrogate in a key", R"({"updates\udbff":[]})", at_offset(MSG_UPDATE_LIST_LONE_SURROGATE, 9)},
        {"a surrogate written raw", "{\"updates\":[{\"path\":\"\xED\xA0\x80\",\"data_base64\":\"\"}]}",
         at_offset(MSG_UPDATE_LIST_NOT_UTF8, 21)},
        {"an overlong form", "{\"updates\":[{\"path\":\"\xC0\xAF\",\"data_base64\":\"\"}]}", at_offset(MSG_UPDATE_LIST_NOT_UTF8, 21)},
        {"a byte of no UTF-8 sequence", "{\"updates\":[{\"path\":\"a\xFF\",\"data_base64\":\"\"}]}",
         at_offset(MSG_UPDATE_LIST_NOT_UTF8, 22)},
        {"a cut UTF-8 sequence", "{\"updates\":[{\"path\":\"\xE2\x82\",\"data_base64\":\"\"}]}",
         at_offset(MSG_UPDATE_LIST_NOT_UTF8, 21)},
        {"a byte order mark", "\xEF\xBB\xBF{\"updates\":[]}", at_offset(MSG_UPDATE_LIST_SYNTAX, 0)},
        // members passed over are still read as JSON
        {"a passed-over number with a leading zero", R"({"v":01,"updates":[)" + ok + "]}", at_offset(MSG_UPDATE_LIST_SYNTAX, 6)},
        {"a passed-over number without digits", R"({"v":-,"updates":[)" + ok + "]}", at_offset(MSG_UPDATE_LIST_SYNTAX, 6)},
        {"a passed-over fraction without digits", R"({"v":1.e5,"updates":[)" + ok + "]}", at_offset(MSG_UPDATE_LIST_SYNTAX, 7)},
        {"a passed-over word", R"({"v":nul,"updates":[)" + ok + "]}", at_offset(MSG_UPDATE_LIST_SYNTAX, 5)},
        {"a passed-over word cut short", R"({"v":tr)", at_offset(MSG_UPDATE_LIST_CUT_SHORT, 7)},
        {"a passed-over array with a comma too many", R"({"v":[1,],"updates":[)" + ok + "]}", at_offset(MSG_UPDATE_LIST_SYNTAX, 8)},
        {"a passed-over object without a colon", R"({"updates":[)" + ok + R"(],"v":{"a" 1}})", at_offset(MSG_UPDATE_LIST_SYNTAX, 61)},
        {"a passed-over object with a key not quoted", R"({"v":{a:1},"updates":[)" + ok + "]}", at_offset(MSG_UPDATE_LIST_SYNTAX, 6)},
        {"a passed-over array closed as an object", R"({"v":[1},"updates":[)" + ok + "]}", at_offset(MSG_UPDATE_LIST_SYNTAX, 7)},
        {"a passed-over value cut short", R"({"updates":[)" + ok + R"(],"v":[[{"a":[)", at_offset(MSG_UPDATE_LIST_CUT_SHORT, 64)},
        {"a lone surrogate in a passed-over string", R"({"v":"\udc00","updates":[)" + ok + "]}",
         at_offset(MSG_UPDATE_LIST_LONE_SURROGATE, 6)},
        {"a raw line feed in a member of an update", "{\"updates\":[{\"path\":\"a\",\"data_base64\":\"\",\"n\":\"\n\"}]}",
         at_offset(MSG_UPDATE_LIST_CONTROL, 46)},
        {"no value for a passed-over key", R"({"v":,"updates":[)" + ok + "]}", at_offset(MSG_UPDATE_LIST_SYNTAX, 5)},
        // the shape
        {"an array at the top", R"([{"updates":[]}])", std::string(MSG_UPDATE_LIST_NOT_OBJECT)},
        {"a number at the top", "7", std::string(MSG_UPDATE_LIST_NOT_OBJECT)},
        {"no key", "{}", std::string(MSG_UPDATE_LIST_NO_UPDATES)},
        {"a misspelt key", R"({"update":[)" + ok + "]}", std::string(MSG_UPDATE_LIST_NO_UPDATES)},
        {"updates twice", R"({"updates":[)" + ok + R"(],"updates":[]})", followed_by(MSG_UPDATE_LIST_REPEATED_KEY, "updates")},
        {"updates an object", R"({"updates":{}})", std::string(MSG_UPDATE_LIST_UPDATES_NOT_ARRAY)},
        {"updates null", R"({"updates":null})", std::string(MSG_UPDATE_LIST_UPDATES_NOT_ARRAY)},
        {"updates empty", R"({"updates":[]})", std::string(MSG_UPDATE_LIST_EMPTY)},
        {"an update a number", R"({"updates":[0,0,0]})", followed_by(MSG_UPDATE_NOT_OBJECT, "updates[0]")},
        {"an update a string", R"({"updates":[)" + ok + R"(,"x.txt"]})", followed_by(MSG_UPDATE_NOT_OBJECT, "updates[1]")},
        {"an update an array", R"({"updates":[[[]]]})", followed_by(MSG_UPDATE_NOT_OBJECT, "updates[0]")},
        {"no path", R"({"updates":[{"data_base64":""}]})", followed_by(MSG_UPDATE_NO_PATH, "updates[0]")},
        {"no data", R"({"updates":[{"path":"x"}]})", followed_by(MSG_UPDATE_NO_DATA, "updates[0]")},
        {"a path number", R"({"updates":[{"path":7,"data_base64":""}]})", followed_by(MSG_UPDATE_PATH_NOT_STRING, "updates[0]")},
        {"data null", R"({"updates":[{"path":"x","data_base64":null}]})", followed_by(MSG_UPDATE_DATA_NOT_STRING, "updates[0]")},
        {"path twice", R"({"updates":[{"path":"a","path":"b","data_base64":""}]})",
         followed_by(MSG_UPDATE_LIST_REPEATED_KEY, "updates[0].path")},
        {"data twice, spelt with an escape", R"({"updates":[{"data_base64":"","path":"a","data_b\u0061se64":"QQ=="}]})",
         followed_by(MSG_UPDATE_LIST_REPEATED_KEY, "updates[0].data_base64")},
        // base64 that other decoders read otherwise, or refuse
        {"padding inside", R"({"updates":[{"path":"a","data_base64":"QQ==QkM="}]})", followed_by(MSG_UPDATE_DATA_NOT_BASE64, "updates[0]")},
        {"a pad in the middle", R"({"updates":[{"path":"a","data_base64":"QU=JD"}]})", followed_by(MSG_UPDATE_DATA_NOT_BASE64, "updates[0]")},
        {"a pad first", R"({"updates":[{"path":"a","data_base64":"=QUJD"}]})", followed_by(MSG_UPDATE_DATA_NOT_BASE64, "updates[0]")},
        {"two pads of one byte", R"({"updates":[{"path":"a","data_base64":"Q=Q="}]})", followed_by(MSG_UPDATE_DATA_NOT_BASE64, "updates[0]")},
        {"one character", R"({"updates":[{"path":"a","data_base64":"Q"}]})", followed_by(MSG_UPDATE_DATA_NOT_BASE64, "updates[0]")},
        {"data after the padding", R"({"updates":[{"path":"a","data_base64":"QQ==\nQkM="}]})", followed_by(MSG_UPDATE_DATA_NOT_BASE64, "updates[0]")},
        {"the URL alphabet", R"({"updates":[{"path":"a","data_base64":"-_-_"}]})", followed_by(MSG_UPDATE_DATA_NOT_BASE64, "updates[0]")},
        // paths: the archive-path rules (their own class), then repeats before the data is decoded
        {"an unsafe path", R"({"updates":[)" + ok + R"(,{"path":"a/./b","data_base64":""}]})",
         followed_by(MSG_UNSAFE_PATH_COMPONENT, "a/./b"), 3},
        {"a nul byte in a path", R"({"updates":[{"path":"a\u0000b","data_base64":""}]})", std::string(MSG_UNSAFE_PATH_NUL), 3},
        {"a path named twice", R"({"updates":[)" + ok + R"(,{"path":"ok.txt","data_base64":"!!"}]})",
         followed_by(MSG_DUPLICATE_UPDATE_PATH, "updates[1]: ok.txt")},
        {"a path named twice, once escaped", R"({"updates":[)" + ok + R"(,{"path":"ok\u002etxt","data_base64":""}]})",
         followed_by(MSG_DUPLICATE_UPDATE_PATH, "updates[1]: ok.txt")},
        {"the first faulty element decides", R"({"updates":[{"path":"x","data_base64":"!"},{"path":"../y","data_base64":""}]})",
         followed_by(MSG_UPDATE_DATA_NOT_BASE64, "updates[0]")},
        {"an unsafe path before its base64", R"({"updates":[{"data_base64":"!","path":"../y"}]})",
         followed_by(MSG_UNSAFE_PATH_COMPONENT, "../y"), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Refusal refusal = refusal_of(c.text);
        EXPECT_EQ(refusal.message, c.message);
        EXPECT_EQ(refusal.exit_class, c.exit_class);
    }
}

// Regression: the strict reading refused what the list's format allows and earlier builds took:
// members beside "updates" or beside a path (`"comment"`, `"mode"`), base64 wrapped in lines or
// without padding. Those are read again; the members are walked over as JSON and not held.
TEST(UpdateList, WellFormedListsReadAsTheirTextSays) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<DatasetEntry> rows;
    };
    const std::vector<Case> cases = {
        {"one file", R"({"updates":[{"path":"a.txt","data_base64":"QUJD"}]})", {{"a.txt", bytes_of("ABC")}}},
        {"white space between every token",
         " {\r\n\t\"updates\" : [ { \"data_base64\" : \"\" , \"path\" : \"e\" } ] } \n", {{"e", Bytes{}}}},
        {"sorted by path, padding of one and two",
         R"({"updates":[{"path":"z","data_base64":"QUI="},{"path":"B","data_base64":"QQ=="},{"path":"a","data_base64":"AP8="}]})",
         {{"B", bytes_of("A")}, {"a", Bytes{0x00, 0xFF}}, {"z", bytes_of("AB")}}},
        {"escapes in a path", R"({"updates":[{"path":"d\/caf\u00e9 \"q\"","data_base64":""}]})",
         {{"d/caf\xC3\xA9 \"q\"", Bytes{}}}},
        // A surrogate pair is one code point, written as the four bytes of UTF-8.
        {"a surrogate pair", R"({"updates":[{"path":"\ud83d\ude00.txt","data_base64":""}]})",
         {{"\xF0\x9F\x98\x80.txt", Bytes{}}}},
        {"UTF-8 written raw", "{\"updates\":[{\"path\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\",\"data_base64\":\"\"}]}",
         {{"\xE2\x82\xAC\xF0\x9F\x98\x80", Bytes{}}}},
        {"escapes in the base64 text", R"({"updates":[{"path":"a","data_base64":"\u0051UJ\u0044\/w=="}]})",
         {{"a", Bytes{'A', 'B', 'C', 0xFF}}}},
        {"keys spelt with escapes", R"({"upd\u0061tes":[{"p\u0061th":"a","data_base64":"QQ=="}]})", {{"a", bytes_of("A")}}},
        // Other members, of the list or of an update, are the writing tool's own and are passed
        // over, whatever they hold (a repeated one too: none of them is read).
        {"a comment beside updates", R"({"updates":[{"path":"a","data_base64":"QQ=="}],"comment":"made by a script"})",
         {{"a", bytes_of("A")}}},
        {"members of every kind",
         R"({"v":1,"n":-0.5e+3,"t":true,"f":false,"z":null,"s":"\u00e9\ud83d\ude00\n","o":{"a":[1,{"b":[]},"c"],"d":{}},"e":[],)"
         R"("updates":[{"mode":"0644","path":"a","x":{"y":[null]},"data_base64":"QQ==","mtime":1.5E9}],"v":2})",
         {{"a", bytes_of("A")}}},
        {"a deep passed-over value", R"({"updates":[{"path":"a","data_base64":""}],"deep":)" + std::string(100000, '[') +
                                         std::string(100000, ']') + "}",
         {{"a", Bytes{}}}},
        // Base64 as encoders write it: wrapped in lines, spaced, unpadded, leftover bits set.
        {"wrapped base64", R"({"updates":[{"path":"a","data_base64":"QUJD\nQUJD\r\nQQ==\n"}]})", {{"a", bytes_of("ABCABCA")}}},
        {"base64 without padding and with leftover bits",
         R"({"updates":[{"path":"a","data_base64":"QUI"},{"path":"b","data_base64":"QR=="},{"path":"c","data_base64":" Q Q "}]})",
         {{"a", bytes_of("AB")}, {"b", bytes_of("A")}, {"c", bytes_of("A")}}},
        // A name that is legal where the format was made: a C1 control is kept as it is.
        {"a C1 control in a path", R"({"updates":[{"path":"next\u0085line","data_base64":""}]})",
         {{"next\xC2\x85line", Bytes{}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DatasetEntry> rows;
        ASSERT_EQ(testing::failure_of([&] { rows = parse_update_list(c.text); }), testing::NO_FAILURE);
        ASSERT_EQ(rows.size(), c.rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].path, c.rows[i].path);
            EXPECT_EQ(rows[i].bytes, c.rows[i].bytes);
        }
    }
}

std::string list_of_empty_files(std::size_t count) {
    std::string text = R"({"updates":[)";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) text += ",";
        text += R"({"path":"f/)" + std::to_string(i) + R"(","data_base64":""})";
    }
    return text + "]}";
}

// Regression: a list was parsed into a generic document before anything was counted, so 40 MB of
// {"updates":[0,0,...]} held 1.6 GB before it failed; only the text was held to the edit's bound.
// The reader now counts what it holds besides the text: every row with its path and bytes, its
// slot in a table that grows (while the old table is still held) and its entry in the set of paths
// seen, and reports it before it holds more, so a caller's bound stops it in time.
TEST(UpdateList, WhatTheReadHoldsIsCountedBeforeItIsHeld) {
    const std::string big = std::string(R"({"updates":[{"path":"big","data_base64":")") + std::string(40000, 'A') +
                            R"("},{"path":"small","data_base64":"QUJD"}]})";
    std::uint64_t most = 0;
    const std::vector<DatasetEntry> rows = parse_update_list(big, [&](std::uint64_t held) { most = std::max(most, held); });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].bytes, Bytes(30000, 0));
    const std::uint64_t kept = big.size() + 30000 + 3 + 3 + 5 + 2 * UPDATE_LIST_SEEN_PATH_BYTES;
    EXPECT_GE(most, kept + 2 * sizeof(DatasetEntry));
    EXPECT_LE(most, kept + 16 * sizeof(DatasetEntry) + 8);

    // A bound that the text fits in but its rows do not stops the read at the row that passes it.
    const std::string many = list_of_empty_files(20000);
    const std::uint64_t bound = many.size() + 20000 * 100;
    std::uint64_t last = 0;
    const std::string message = testing::failure_of([&] {
        parse_update_list(many, [&](std::uint64_t held) {
            last = held;
            if (held > bound) fail_with("over the bound");
        });
    });
    EXPECT_EQ(message, "over the bound");
    EXPECT_GT(last, bound);
    EXPECT_LE(last, bound + 20000 * 2 * sizeof(DatasetEntry));

    // A list that is nothing but numbers holds nothing besides its text.
    std::string zeros = R"({"updates":[0)";
    for (int i = 0; i < 100000; ++i) zeros += ",0";
    zeros += "]}";
    std::uint64_t calls = 0;
    EXPECT_EQ(refusal_of(zeros).message, followed_by(MSG_UPDATE_NOT_OBJECT, "updates[0]"));
    testing::failure_of([&] { parse_update_list(zeros, [&](std::uint64_t) { ++calls; }); });
    EXPECT_EQ(calls, 0u);
}

}  // namespace
}  // namespace vurn
