// Small text helpers of the study reports: the compact map cells of CSV matrices and Markdown
// summaries, the payload-method count of a plan, relative sizes, fixed-notation durations and
// flat file names. Each is a pure function; none writes anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "format/json.hpp"

namespace vurn {

using TotalMap = std::map<std::string, std::uint64_t>;
using MethodCounts = std::map<std::string, std::int32_t>;
using SetMap = std::map<std::string, std::set<std::string>>;

// "key=value" entries in ascending byte order of key joined by ";"; an empty map gives "".
// Keys and values are not escaped: a CSV writer escapes the whole cell afterwards.
std::string format_total_map(const TotalMap& totals);
std::string format_method_counts(const MethodCounts& counts);
// Each value is the set's members in byte order joined by "+"; an empty set gives "key=".
std::string format_set_map(const SetMap& sets);

// One count per "method" of the plan's "chunk_plan" array; only methods that occur appear.
// A missing member fails with "missing JSON key: " + key, a member of the wrong kind with
// "bad variant access".
MethodCounts count_chunk_methods(const Json& plan);

// (a - b) * 100 / b in double precision, from the exact unsigned values; 0 when b is 0.
double percent_difference(std::uint64_t a, std::uint64_t b);

// The value in fixed notation with the given number of decimals ("%.*f"): the CSV rows print
// durations with three decimals, the CI gate table and the baseline matrix with six.
std::string format_fixed(double value, int decimals);
// Six decimals, as the size and metadata matrices print ratios and durations.
inline std::string fixed6(double value) { return format_fixed(value, 6); }
// The unsigned value in decimal, as the matrices print counts and sizes.
inline std::string decimal_text(std::uint64_t value) { return std::to_string(value); }
// The value as an output stream writes a double by default: six significant digits, fixed
// notation without trailing zeros for decimal exponents from -4 to 5, else scientific
// ("1.23457e+06"), as "%g".
std::string format_general(double value);

// "`<count>/<total>`": how the study summaries write a count out of a total.
std::string summary_count(std::uint64_t count, std::uint64_t total);

// The text with each of / \ : * ? " < > | replaced by "_"; every other byte is kept, so the
// length does not change.
std::string sanitize_file_name(std::string_view text);

// The text between two backquotes, as summaries write a value.
std::string backquoted(std::string_view text);

// The "Raw outputs:" list of a summary: one "- `<output>/<name>`" line per file name, generic form.
std::string raw_output_lines(const std::filesystem::path& output, std::initializer_list<std::string_view> names);

// The lines a passing study prints: its ok line, then "<key>=<generic path>" per file, each
// ending in LF.
std::string study_report_lines(std::string_view ok_line,
                               std::initializer_list<std::pair<std::string_view, std::filesystem::path>> files);

}  // namespace vurn
