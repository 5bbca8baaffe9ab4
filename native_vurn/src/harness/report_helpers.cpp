// Compact cells, method counts, relative sizes and flat names of the study reports.
#include "harness/report_helpers.hpp"

#include <cstdio>

#include "platform/report_text.hpp"

namespace vurn {
namespace {

// std::map<std::string, ...> iterates in char_traits order, which compares bytes as unsigned
// values: exactly the byte order the cells need.
template <typename Map, typename WriteValue>
std::string join_cells(const Map& map, WriteValue write_value) {
    std::string out;
    for (const auto& [key, value] : map) {
        // The separator goes in front of every entry but the first. Testing the text itself is
        // enough, since the first entry leaves at least its "=" there even with an empty key. {a:
        // 1, b: 2} becomes "a=1;b=2".
        if (!out.empty()) out.push_back(';');
        out += key;
        out.push_back('=');
        write_value(out, value);
    }
    return out;
}

}  // namespace

std::string format_total_map(const TotalMap& totals) {
    return join_cells(totals, [](std::string& out, std::uint64_t total) { out += std::to_string(total); });
}

std::string format_method_counts(const MethodCounts& counts) {
    return join_cells(counts, [](std::string& out, std::int32_t count) { out += std::to_string(count); });
}

std::string format_set_map(const SetMap& sets) {
    return join_cells(sets, [](std::string& out, const std::set<std::string>& members) {
        // A flag is needed here because the text already holds the key and "=" before the first
        // member, so testing it for emptiness would put a "+" in front. The key x with the members
        // a and b gives "x=a+b".
        bool first = true;
        for (const std::string& member : members) {
            if (!first) out.push_back('+');
            out += member;
            first = false;
        }
    });
}

MethodCounts count_chunk_methods(const Json& plan) {
    MethodCounts counts;
    // The map creates a missing method with a count of zero before it is incremented, so no method
    // has to be registered first. Methods chunked, raw, chunked give chunked 2 and raw 1.
    for (const Json& chunk : json_as_array(json_at(plan, "chunk_plan")))
        ++counts[json_as_string_ref(json_at(chunk, "method"))];
    return counts;
}

double percent_difference(std::uint64_t a, std::uint64_t b) {
    // With no base there is no percentage, so the answer is 0 even when a is not 0. A caller can't
    // read 0 as proof that both sizes are equal.
    if (b == 0) return 0.0;
    const double da = static_cast<double>(a);
    const double db = static_cast<double>(b);
    // The subtraction happens after the conversion because an unsigned a - b would wrap whenever a
    // is smaller. 75 against 100 gives -25.
    return (da - db) * 100.0 / db;
}

std::string format_fixed(double value, int decimals) {
    char buffer[512];
    // The return value is the length the whole text needs without its terminator, even when the
    // buffer was too short, so one call both formats and measures.
    const int length = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    if (length < 0) return {};
    // The test is strict because the terminator also takes a place: 511 characters fit the buffer,
    // 512 do not.
    if (static_cast<std::size_t>(length) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(length));
    // Only values near the double range need more room than the buffer.
    std::string big(static_cast<std::size_t>(length) + 1, '\0');
    // The second pass has one character more than the measured length, since the terminator is
    // written too; the resize below then drops it from the string.
    std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
    big.resize(static_cast<std::size_t>(length));
    return big;
}

std::string format_general(double value) {
    char buffer[64];  // "%g" never needs more than sign, six digits, point and exponent
    const int length = std::snprintf(buffer, sizeof buffer, "%g", value);
    if (length < 0) return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string summary_count(std::uint64_t count, std::uint64_t total) {
    return "`" + std::to_string(count) + "/" + std::to_string(total) + "`";
}

std::string sanitize_file_name(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        switch (c) {
            // Different texts can end up the same: "a/b" and "a:b" both give "a_b". A caller that
            // needs distinct files must keep the names distinct after this step.
            case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': c = '_'; break;
            default: break;
        }
    }
    return out;
}

std::string backquoted(std::string_view text) { return "`" + std::string(text) + "`"; }

std::string raw_output_lines(const std::filesystem::path& output, std::initializer_list<std::string_view> names) {
    std::string text;
    for (std::string_view name : names) text += "- " + backquoted((output / name).generic_string()) + "\n";
    return text;
}

std::string study_report_lines(std::string_view ok_line,
                               std::initializer_list<std::pair<std::string_view, std::filesystem::path>> files) {
    std::string text = std::string(ok_line) + "\n";
    for (const auto& [key, path] : files) text += std::string(key) + "=" + report_path_text(path) + "\n";
    return text;
}

}  // namespace vurn
