// Fuzz target of the JSON reader: any text is read or refused. A document that reads is written
// and read again: the copy must have the same shape, strings and keys, and numbers that differ
// only by the writer's rounding (integers within 1e-7, others to 12 significant digits); writing
// the copy once more must give the same text, so a second write changes nothing.
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>

#include "format/json.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
