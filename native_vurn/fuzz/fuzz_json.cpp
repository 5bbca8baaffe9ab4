// Fuzz target of the JSON reader: any text is read or refused. A document that reads is written
// and read again: the copy must have the same shape, strings and keys, and numbers that differ
// only by the writer's rounding (integers within 1e-7, others to 12 significant digits); writing
// the copy once more must give the same text, so a second write changes nothing.
// The same text also goes to the strict update-list reader: a list it reads has distinct paths in
// ascending order, the memory it reported covers every row, and the rows written back as a list
// (canonical base64) read as the same rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "format/json.hpp"
#include "format/update_list.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace vurn;

bool close_numbers(double original, double written) {
    if (original == written) return true;
    const double difference = std::fabs(original - written);
    return difference < 1e-7 || difference <= 1e-11 * std::fabs(original);
}

bool same_document(const Json& original, const Json& written) {
    if (original.kind() != written.kind()) return false;
    switch (original.kind()) {
        case JsonKind::Number:
            return close_numbers(std::get<double>(original.value), std::get<double>(written.value));
        case JsonKind::Array: {
            const JsonArray& a = std::get<JsonArray>(original.value);
            const JsonArray& b = std::get<JsonArray>(written.value);
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!same_document(a[i], b[i])) return false;
            return true;
        }
        case JsonKind::Object: {
            const JsonObject& a = std::get<JsonObject>(original.value);
            const JsonObject& b = std::get<JsonObject>(written.value);
            if (a.size() != b.size()) return false;
            for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
                if (i->first.view() != j->first.view() || !same_document(i->second, j->second)) return false;
            return true;
        }
        default: return original == written;
    }
}

std::string base64_of(ByteView bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0u) |
                                    (left > 2 ? std::uint32_t{bytes[i + 2]} : 0u);
        out += ALPHABET[(group >> 18) & 63];
        out += ALPHABET[(group >> 12) & 63];
        out += left > 1 ? ALPHABET[(group >> 6) & 63] : '=';
        out += left > 2 ? ALPHABET[group & 63] : '=';
    }
    return out;
}

void check_update_list(std::string_view text) {
    std::uint64_t most_held = 0;
    const auto count = [&](std::uint64_t held) {
        most_held = std::max(most_held, held);
        if (held > fuzz::MAX_RESTORE_BYTES) fail_with("update list past the fuzz bound");
    };
    std::vector<DatasetEntry> rows;
    if (!fuzz::accepts([&] { rows = parse_update_list(text, count); })) return;
    fuzz::require(!rows.empty(), "an update list read with no rows");
    std::uint64_t kept = text.size();
    std::string written = "{\"updates\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        fuzz::require(i == 0 || rows[i - 1].path < rows[i].path, "update list rows not in strict path order");
        kept += rows[i].path.size() + rows[i].bytes.size();
        if (i != 0) written += ",";
        written += "{\"path\":" + json_quote_string(rows[i].path) + ",\"data_base64\":\"" + base64_of(rows[i].bytes) + "\"}";
    }
    written += "]}";
    fuzz::require(most_held >= kept, "an update list held more than it reported");
    std::vector<DatasetEntry> reread;
    fuzz::require(fuzz::accepts([&] { reread = parse_update_list(written); }), "a written update list does not read back");
    fuzz::require(reread.size() == rows.size(), "a written update list reads back with other rows");
    for (std::size_t i = 0; i < rows.size(); ++i)
        fuzz::require(reread[i].path == rows[i].path && reread[i].bytes == rows[i].bytes,
                      "a written update list reads back with other rows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_update_list(std::string_view(reinterpret_cast<const char*>(data), size));
    Json document;
    if (!fuzz::accepts([&] { document = parse_json_bytes(fuzz::input_view(data, size)); })) return 0;
    const std::string written = json_serialize(document);
    Json reread;
    fuzz::require(fuzz::accepts([&] { reread = parse_json_text(written); }), "written JSON does not read back");
    fuzz::require(same_document(document, reread), "written JSON reads back as another document");
    const std::string rewritten = json_serialize(reread);
    Json settled;
    fuzz::require(fuzz::accepts([&] { settled = parse_json_text(rewritten); }), "rewritten JSON does not read back");
    fuzz::require(json_serialize(settled) == rewritten, "a second write of JSON changes its text");
    return 0;
}
