// The P4 study: native plan, probe parity table, selector diff, the no-oracle archive, the
// schedule matrix of eight checkpointed and five greedy packs, and the summary.
#include "studies/p4_native_selector.hpp"

#include <array>
#include <cmath>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"
#include "harness/study_packs.hpp"
#include "planner/greedy_packer.hpp"
#include "planner/oracle_plan_checks.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "planner/support_cut_plan.hpp"
#include "platform/report_text.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Builds a plan natively, compares it with a reference plan read from JSON, and turns the
// comparison and a series of archive packs into report files. The native plan is saved to disk
// before any packing, because the packers read their plan by path. Both comparison writers take
// the plans as parsed Json and pair chunks by id through one index helper, so row order in the
// reference does not matter. A differing value only becomes a false cell or an extra row, while a
// native chunk id that the reference lacks raises an error and ends the run.
constexpr double PROBE_TOLERANCE = 1e-7;

// Rows of a reference table by their chunk id (checked as an integer); a later duplicate wins.
std::map<std::uint64_t, const Json*> index_by_chunk_id(const Json& plan, const std::string& table) {
    // The map stores pointers into the rows of `plan`, so the plan has to outlive the index and
    // stay unmodified while it is used.
    std::map<std::uint64_t, const Json*> index;
    const JsonArray& rows = json_as_array(json_at(plan, table));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The row position goes into the location text of a failed check: a bad id in the third
        // row of probe_summary is named "probe_summary[2].chunk_id".
        const std::uint64_t id =
            oracle_plan_integer(json_at(rows[i], "chunk_id"), table + "[" + std::to_string(i) + "].chunk_id");
        // Plain assignment is what lets a later duplicate win. If rows 0 and 4 both carry id 7,
        // the entry for 7 ends up pointing at row 4; an insert or emplace would keep row 0.
        index[id] = &rows[i];
    }
    return index;
}

// Raises the same invalid-map-key error as the parity table does for an unknown id. The returned
// reference points into the plan the index was built from, not into the index.
const Json& lookup_chunk(const std::map<std::uint64_t, const Json*>& index, std::uint64_t chunk_id) {
    const auto found = index.find(chunk_id);
    if (found == index.end()) fail(std::string(MSG_INVALID_MAP_KEY));
    return *found->second;
}

struct ProbeScore {
    const char* key;
};
// The order must follow the column triples of P4_PROBE_PARITY_HEADER, since the cells are appended
// in array order: byte_entropy fills native_entropy, python_entropy and entropy_match. Seven
// scores make 21 cells between sha_match and native_family, so a new score needs three header
// columns at the same place.
constexpr std::array<ProbeScore, 7> PROBE_SCORES = {{{"byte_entropy"},
                                                     {"zero_run_score"},
                                                     {"ascii_utf8_score"},
                                                     {"numeric_csv_like_score"},
                                                     {"repetition_score"},
                                                     {"similarity_to_previous_chunks"},
                                                     {"cross_file_similarity"}}};

// A base or support id: "null", or the id in decimal (checked as an integer on the reference side).
std::string id_or_null(const Json& row, const std::string& key, bool outside, std::string_view table,
                       std::size_t position) {
    const Json& value = json_at(row, key);
    if (value.is_null()) return "null";
    // The native side needs no location text, so `table` and `position` matter only for reference
    // rows; that is why native callers can pass position 0.
    if (!outside) return std::to_string(json_as_u64(value));
    return std::to_string(
        oracle_plan_integer(value, std::string(table) + "[" + std::to_string(position) + "]." + key));
}

std::size_t table_length(const Json& plan, const std::string& key) { return json_as_array(json_at(plan, key)).size(); }

}  // namespace

// The tolerance is absolute and strict. 0.5 and 0.50000005 are 5e-8 apart and match, while 0.5 and
// 0.5000002 are 2e-7 apart and do not. A NaN on either side makes the comparison false, and so do
// two equal infinities, because their difference is NaN.
bool json_numbers_match(const Json& a, const Json& b) {
    const double x = json_as_number(a);
    const double y = json_as_number(b);
    return std::fabs(x - y) < PROBE_TOLERANCE;
}

// Rows follow the native plan, one per native chunk, so a chunk found only in the reference gets
// no row here. The whole table is built in memory and written once, either after the last chunk or
// just before the error for a missing one.
void write_p4_probe_parity(const Json& native_plan, const Json& reference_plan, const fs::path& output) {
    const fs::path table = output / P4_PROBE_PARITY_FILE;
    std::string text = std::string(P4_PROBE_PARITY_HEADER) + "\n";
    const auto reference = index_by_chunk_id(reference_plan, "probe_summary");
    for (const Json& row : json_as_array(json_at(native_plan, "probe_summary"))) {
        const std::uint64_t chunk_id = json_as_u64(json_at(row, "chunk_id"));
        const auto found = reference.find(chunk_id);
        if (found == reference.end()) {
            write_report_text(table, text);  // the rows before the missing chunk stay readable
            fail(std::string(MSG_INVALID_MAP_KEY));
        }
        const Json& other = *found->second;
        std::string line = std::to_string(chunk_id) + "," + json_as_string_ref(json_at(row, "path")) + "," +
                           std::to_string(json_as_u64(json_at(row, "offset"))) + "," +
                           std::to_string(json_as_u64(json_at(row, "size")));
        const std::string& native_sha = json_as_string_ref(json_at(row, "sha256"));
        const std::string& reference_sha = json_as_string_ref(json_at(other, "sha256"));
        // Reference texts come from outside: quoted when they could split the row.
        line += "," + native_sha + "," + csv_escape(reference_sha) + "," +
                std::string(bool_text(native_sha == reference_sha));
        // The cells show the serialized values while the flag uses the tolerance, so two slightly
        // different texts beside a true flag are expected.
        for (const ProbeScore& score : PROBE_SCORES) {
            const Json& mine = json_at(row, score.key);
            const Json& theirs = json_at(other, score.key);
            const bool match = json_numbers_match(mine, theirs);
            line += "," + json_serialize(mine) + "," + json_serialize(theirs) + "," + std::string(bool_text(match));
        }
        // Unlike the scores, the family has no tolerance: the two strings must be identical to
        // count as a match.
        const std::string& native_family = json_as_string_ref(json_at(row, "content_family"));
        const std::string& reference_family = json_as_string_ref(json_at(other, "content_family"));
        line += "," + native_family + "," + csv_escape(reference_family) + "," +
                std::string(bool_text(native_family == reference_family));
        text += line + "\n";
    }
    write_report_text(table, text);
}

// Compares the plans at two levels: four whole-plan figures first, then chunk by chunk, but only
// when the semantic hashes differ.
void write_p4_selector_diff(const Json& native_plan, const Json& reference_plan, const fs::path& output) {
    const std::string& native_hash = plan_compression_hash(native_plan);
    const std::string& reference_hash = plan_compression_hash(reference_plan);
    // Equal counts do not prove equal plans: two chunks that swap their methods leave both totals
    // unchanged. The counts help to locate a difference, and the hash decides the status below.
    const MethodCounts native_methods = count_chunk_methods(native_plan);
    const MethodCounts reference_methods = count_chunk_methods(reference_plan);
    const std::size_t native_supports = table_length(native_plan, "support_cut_table");
    const std::size_t reference_supports = table_length(reference_plan, "support_cut_table");
    const std::size_t native_checkpoints = table_length(native_plan, "checkpoint_table");
    const std::size_t reference_checkpoints = table_length(reference_plan, "checkpoint_table");

    // Takes the reference value before the native one, matching the header row; swapped arguments
    // would still compile and silently mislabel the columns.
    const auto row = [](std::string_view field, const std::string& reference, const std::string& native, bool match) {
        return "| " + std::string(field) + " | " + reference + " | " + native + " | " + std::string(bool_text(match)) +
               " |\n";
    };
    std::string text = "# Native VURN P4 Selector Diff\n\n";
    text += "| Field | Python Reference | Native Nova | Match |\n|---|---:|---:|---|\n";
    text += row("support_count", std::to_string(reference_supports), std::to_string(native_supports),
                reference_supports == native_supports);
    text += row("checkpoint_count", std::to_string(reference_checkpoints), std::to_string(native_checkpoints),
                reference_checkpoints == native_checkpoints);
    text += row("method_counts", "`" + format_method_counts(reference_methods) + "`",
                "`" + format_method_counts(native_methods) + "`", reference_methods == native_methods);
    text += row("semantic_plan_hash", "`" + reference_hash + "`", "`" + native_hash + "`",
                reference_hash == native_hash);
    text += "\n";

    // The hash alone selects this branch. The report then ends here, without a per-chunk table,
    // whatever the count rows above say.
    if (native_hash == reference_hash) {
        text += "Status: match. Native Nova selector reproduces the Python oracle semantic plan for the P0/P1 fixture.\n";
        write_report_text(output / P4_SELECTOR_DIFF_FILE, text);
        return;
    }
    text += "Status: mismatch. Per-chunk method/base/support rows should be inspected before promoting P4.\n\n";
    text += "| chunk_id | python_method | native_method | python_base | native_base | python_support | native_support |\n";
    text += "|---:|---|---|---:|---:|---:|---:|\n";
    const auto reference = index_by_chunk_id(reference_plan, "chunk_plan");
    // Positions of the reference rows, for the location of a value that fails its check.
    std::map<const Json*, std::size_t> reference_position;
    const JsonArray& reference_rows = json_as_array(json_at(reference_plan, "chunk_plan"));
    // Keyed by address, which works because the index points into this same array. For a
    // duplicated chunk id the position found later is that of the row that won in the index.
    for (std::size_t i = 0; i < reference_rows.size(); ++i) reference_position[&reference_rows[i]] = i;
    for (const Json& mine : json_as_array(json_at(native_plan, "chunk_plan"))) {
        const std::uint64_t chunk_id = json_as_u64(json_at(mine, "chunk_id"));
        // A native chunk absent from the reference raises here, before the report is written, so
        // this call then leaves no new diff file.
        const Json& theirs = lookup_chunk(reference, chunk_id);
        const std::size_t position = reference_position.at(&theirs);
        const std::string& native_method = json_as_string_ref(json_at(mine, "method"));
        const std::string& reference_method = json_as_string_ref(json_at(theirs, "method"));
        // Ids are compared as text so that a missing one takes part in the comparison: "null" and
        // "0" count as different.
        const std::string native_base = id_or_null(mine, "base_chunk_id", false, "chunk_plan", 0);
        const std::string reference_base = id_or_null(theirs, "base_chunk_id", true, "chunk_plan", position);
        const std::string native_support = id_or_null(mine, "support_id", false, "chunk_plan", 0);
        const std::string reference_support = id_or_null(theirs, "support_id", true, "chunk_plan", position);
        // Only differing chunks are listed. The table can therefore stay empty although the hashes
        // differ, when the cause is not a method, base or support id.
        if (native_method == reference_method && native_base == reference_base &&
            native_support == reference_support) {
            continue;
        }
        text += "| " + std::to_string(chunk_id) + " | " + reference_method + " | " + native_method + " | " +
                reference_base + " | " + native_base + " | " + reference_support + " | " + native_support + " |\n";
    }
    write_report_text(output / P4_SELECTOR_DIFF_FILE, text);
}

void run_p4_native_selector(const fs::path& input, const fs::path& output, const fs::path& oracle_plan) {
    make_output_folder(output);
    const Json reference_plan = load_json_file(oracle_plan);
    // This plan, in original order with one thread, is the baseline for both comparisons, the
    // no-oracle archive and the hash in the summary.
    const Json native_plan = build_support_cut_plan(input, "original", 1, EPOCH_BYTE_BUDGET);
    const fs::path native_plan_file = output / P4_NATIVE_PLAN_FILE;
    write_report_text(native_plan_file, json_serialize(native_plan));
    // This is the parsed reference serialized again, not a byte copy of the given file.
    write_report_text(output / P4_REFERENCE_PLAN_COPY_FILE, json_serialize(reference_plan));

    write_p4_probe_parity(native_plan, reference_plan, output);
    write_p4_selector_diff(native_plan, reference_plan, output);

    // The packer takes its plan as a file, and here that file is the native plan just written; the
    // reference plan is not passed to it.
    const CheckpointedPackResult no_oracle =
        pack_checkpointed_with_oracle_plan(input, output / P4_NO_ORACLE_ARCHIVE, native_plan_file,
                                           std::string(MANIFEST_MODE_COMPACT), VerifyMode::Full, false, false);

    const fs::path matrix = output / P4_SCHEDULE_MATRIX_FILE;
    StudyCsv rows(matrix, P4_SCHEDULE_MATRIX_HEADER);

    // Collects the distinct plan hashes, so its size measures agreement: eight schedules with one
    // common hash give 1, and a single deviating schedule gives 2.
    std::set<std::string> checkpointed_hashes;
    for (const PackSchedule& schedule : list_pack_schedules()) {
        const Json plan = build_support_cut_plan(input, schedule.order_key,
                                                 static_cast<std::uint32_t>(schedule.threads), EPOCH_BYTE_BUDGET);
        const fs::path plan_file = output / ("support_cut_plan_native_" + schedule.name + ".json");
        write_report_text(plan_file, json_serialize(plan));
        const CheckpointedPackResult result =
            pack_checkpointed_with_oracle_plan(input, output / ("p4_no_oracle_" + schedule.name + ".vurn"), plan_file,
                                               std::string(MANIFEST_MODE_COMPACT), VerifyMode::Full, false, false);
        checkpointed_hashes.insert(result.semantic_plan_hash);
        // `pack_result_cells` has to fill the nine header columns from archive_path to
        // checkpoint_count. The two flags compare with fixed fixture digests rather than with the
        // loaded reference plan, so they can be true only for the fixture dataset.
        rows.add_row("P4," + std::string(P4_CHECKPOINTED_VARIANT) + "," + schedule.name + "," +
                     std::to_string(schedule.threads) + "," + pack_result_cells(result) + "," +
                     std::string(bool_text(result.decoded_sha256 == FIXTURE_DATASET_DIGEST)) + "," +
                     std::string(bool_text(result.semantic_plan_hash == FIXTURE_PLAN_DIGEST)) +
                     ",native_selector_no_oracle");
    }
    std::set<std::string> greedy_hashes;
    for (const PackSchedule& schedule : list_greedy_schedules()) {
        const GreedyPackResult result = pack_greedy_event_local(
            input, output / ("p4_greedy_" + schedule.name + ".vurn"), schedule.order_key, true);
        greedy_hashes.insert(result.semantic_plan_hash);
        // The plan_matches_reference cell is a literal false, because a greedy pack serves as the
        // negative control and is not compared with the reference.
        rows.add_row("P4," + std::string(P4_GREEDY_VARIANT) + "," + schedule.name + "," +
                     std::to_string(schedule.threads) + "," + pack_result_cells(result) + "," +
                     std::string(bool_text(result.decoded_sha256 == FIXTURE_DATASET_DIGEST)) +
                     ",false,native_greedy_negative_control");
    }

    const std::string& native_hash = plan_compression_hash(native_plan);
    const std::string& reference_hash = plan_compression_hash(reference_plan);
    const bool match = native_hash == reference_hash;
    const fs::path summary = output / P4_SUMMARY_FILE;
    std::string text = "# Native VURN P4 Full Selector Parity\n\n";
    text +=
        "Status: native Nova selector generated the checkpointed QDX plan without reading Python "
        "`support_cut_plan.json` as its logical input.\n\n";
    text += "```text\n";
    text += "native_semantic_plan_hash=" + native_hash + "\n";
    text += "python_reference_plan_hash=" + reference_hash + "\n";
    text += "plan_hash_match=" + std::string(bool_text(match)) + "\n";
    text += "no_oracle_archive=" + no_oracle.archive_path.generic_string() + "\n";
    text += "no_oracle_decoded_sha256=" + no_oracle.decoded_sha256 + "\n";
    text += "no_oracle_manifest_bytes=" + std::to_string(no_oracle.manifest_bytes) + "\n";
    text += "no_oracle_total_archive_bytes=" + std::to_string(no_oracle.total_archive_bytes) + "\n";
    // The key constants already end in "=", so the count follows directly, as in
    // "checkpointed_unique_plan_hashes=1".
    text += std::string(P4_CHECKPOINTED_HASHES_KEY) + std::to_string(checkpointed_hashes.size()) + "\n";
    text += std::string(P4_GREEDY_HASHES_KEY) + std::to_string(greedy_hashes.size()) + "\n";
    text += "```\n\n";
    text +=
        "Interpretation: this is the native selector milestone only when `plan_hash_match=true` and "
        "`checkpointed_unique_plan_hashes=1`. It does not claim ZIP superiority.\n";
    // Written after both pack loops, so a run that raises earlier does not produce a summary of
    // its own.
    write_report_text(summary, text);

    std::cout << "phase4_p4_selector_match=" << bool_text(match) << "\n"
              << "native_plan=" << report_path_text(native_plan_file) << "\n"
              << "summary=" << report_path_text(summary) << "\n"
              << "schedule_matrix=" << report_path_text(matrix) << "\n";
}

}  // namespace vurn
