// The payload-partition diagnostics. Per corpus the pack (with its read-back, partition rows and
// safe verify) and the two distinct plans of the ordering modes run side by side; corpora follow
// one another, so a failure leaves the rows of the corpora before it.
#include "studies/p16b_payload_partition.hpp"

#include <algorithm>
#include <functional>
#include <iostream>

#include "commands/verify_commands.hpp"
#include "corpora/corpus_lists.hpp"
#include "format/archive_manifest_keys.hpp"
#include "format/container.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "format/family_breakdown.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "harness/cache_identity.hpp"
#include "harness/csv_row.hpp"
#include "harness/manifest_values.hpp"
#include "harness/report_files.hpp"
#include "harness/study_files.hpp"
#include "planner/auto_mixed_plan.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/report_text.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// The parts are joined by a semicolon because the note is written without csv_escape, and a comma
// would split the column.
constexpr std::string_view PARTITION_NOTES = "p16b_diagnostic_no_default_behavior_change;baseline_not_rerun_see_p16a";
constexpr std::string_view ORDERING_NOTES = "diagnostic_ordering_only";
constexpr std::string_view NO_REASON = "none";

// Both limits must be met together: 33 streams averaging 4095 bytes count as partitioned, while 32
// streams, or an average of exactly 4096, do not.
constexpr std::uint64_t P16B_PARTITIONING_MIN_STREAMS = 32;  // exclusive
constexpr std::uint64_t P16B_PARTITIONING_SMALL_STREAM_BYTES = 4096;  // exclusive

// Plain case-sensitive substring search, so a part also matches inside a longer word: "log" is
// found in "catalog". An empty list of parts gives false.
bool has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view part) { return text.find(part) != std::string_view::npos; });
}

// What one corpus gave, before any of it is written.
struct CorpusDiagnostics {
    // The two digests are compared by the caller once all tasks are done; equal digests mean that
    // the archive decodes to the dataset it was packed from.
    std::string dataset_digest;
    std::string decoded_digest;
    std::vector<PartitionRow> partition;
    std::uint64_t stream_count = 0;
    AutoMixedPlan original_plan;
    AutoMixedPlan path_hash_plan;
};

// Four tasks fill separate fields of one result, so they need no lock. A new task must keep to
// fields that no other task touches, and must not read theirs, since the tasks have no order among
// themselves.
CorpusDiagnostics diagnose_corpus(const ProfiledCorpusEntry& entry, const fs::path& archive) {
    CorpusDiagnostics result;
    const std::vector<std::function<void()>> tasks = {
        [&] { result.dataset_digest = compute_dataset_sha256(read_dataset(entry.root)); },
        [&] {
            // Pack, read-back and verify share one task because each needs the finished archive of
            // the step before. Splitting them into tasks of their own would let a read start
            // before the file is written.
            pack_p7b_archive_scheduled(entry.root, archive, make_pack_folder_options(entry.profile), "original", false,
                                       nullptr);
            // The rows are taken from the manifest read back from disk, not from the pack result,
            // so they describe what the archive really holds.
            const LoadedArchive loaded = read_archive(archive);
            result.partition = payload_partition_rows(loaded.manifest);
            result.stream_count =
                json_as_array(json_at(loaded.manifest, manifest_key::payload_stream_directory)).size();
            // The verify call wants a place for its timing; only the digest is kept.
            DecodeTiming timing;
            time_verify_no_write_virtual(archive, &result.decoded_digest, &timing);
        },
        [&] { result.original_plan = build_auto_mixed_plan(entry.root, "original", AUTO_MIXED_THRESHOLD); },
        [&] { result.path_hash_plan = build_auto_mixed_plan(entry.root, "path_hash", AUTO_MIXED_THRESHOLD); },
    };
    // The tasks hold references to locals of this function, so all of them must have ended before
    // the result is returned.
    parallel_for(tasks.size(), [&](std::size_t task) { tasks[task](); });
    return result;
}

// The fourteen values follow the column order of P16B_PARTITION_HEADER; a column added to one must
// be added at the same place in the other.
std::string partition_row(std::string_view corpus_id, const PartitionRow& row) {
    // Payload over input, so a smaller ratio means better compression: 250 payload bytes for 1000
    // input bytes give 0.25. A family without input bytes gets 0.0 instead of a division by zero.
    const double ratio = row.input_bytes == 0
                             ? 0.0
                             : static_cast<double>(row.payload_bytes) / static_cast<double>(row.input_bytes);
    // The three constant values fill tar_gz_bytes, zip_bytes and gap_vs_tar_gz. No baseline is
    // measured here, as the notes column says, so these zeros are not results.
    return CsvRow()
        .text(csv_escape(corpus_id))
        .text(csv_escape(row.family_name))
        .count(row.input_bytes)
        .count(row.payload_bytes)
        .count(row.stream_count)
        .count(row.avg_stream_bytes)
        .count(row.median_stream_bytes)
        .count(row.max_stream_bytes)
        .fixed(ratio, 6)
        .text("0")
        .text("0")
        .text("0.000000")
        .text(row.suspected_gap_reason)
        .text(PARTITION_NOTES)
        .str();
}

// The status line is chosen from the same flag that later decides whether the run fails, so the
// text on disk and the outcome of the run agree.
std::string p16b_summary_text(bool passed, std::size_t corpora, std::string_view reason, const fs::path& partition,
                              const fs::path& ordering) {
    std::string text = "# Native VURN P16B Payload / Solid Partition Diagnostics\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_FAILED) + "\n\n";
    text +=
        "P16B is diagnostic only. It does not change normal archive output, semantic plan hash, QDX planning, "
        "family assignment, or payload methods.\n\n";
    text += "## Result\n\n";
    text += "- profiles inspected: `" + std::to_string(corpora) + "`\n";
    text += "- most frequent suspected gap reason: `" + std::string(reason) + "`\n";
    text += "- ordering diagnostics emitted for current, extension-global, folder, path-hash, and tar-like path modes.\n\n";
    text += "## Interpretation\n\n";
    text +=
        "P16B points P17 work toward solid partition merging and deterministic ordering diagnostics for text/log "
        "families, while guarded STORE rows should remain guarded. This is not a superiority claim.\n\n";
    text += "Raw outputs:\n\n";
    text += "- `" + partition.generic_string() + "`\n";
    text += "- `" + ordering.generic_string() + "`\n";
    return text;
}

}  // namespace

// These file names repeat the constants of p16a_metadata_compaction.hpp. A rename there has to be
// made here too, or this check looks for files that the study no longer writes.
bool has_passed_p16a_outputs(const fs::path& output) {
    return has_passed_outputs(output / "native_vurn_p16a_summary.md",
                              {output / "native_vurn_p16a_metadata_compaction_matrix.csv",
                               output / "native_vurn_p16a_family_metadata_matrix.csv"});
}

bool has_passed_p16b_outputs(const fs::path& output) {
    return has_passed_outputs(output / P16B_SUMMARY_NAME,
                              {output / P16B_PARTITION_MATRIX_NAME, output / P16B_ORDERING_MATRIX_NAME});
}

// The values are taken by copy because nth_element reorders them; the caller's list stays as it
// was. For 10, 40, 20, 30 the index is 4 / 2 = 2, and the element that sorting would put there is
// 30.
std::uint64_t median_u64(std::vector<std::uint64_t> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The order of the tests decides when several apply. A family "text" with 40 streams averaging
// 1000 bytes is "partitioning"; with 10 such streams it falls through to "ordering". A name
// holding both "small" and "text" gives "metadata" when the stream limits are not met.
std::string suspected_gap_reason(std::string_view family, std::uint64_t stream_count, std::uint64_t avg_stream_bytes) {
    if (has_any(family, {"store", "entropy", "compressed"})) return "guarded_store_expected";
    if (stream_count > P16B_PARTITIONING_MIN_STREAMS && avg_stream_bytes < P16B_PARTITIONING_SMALL_STREAM_BYTES)
        return "partitioning";
    if (has_any(family, {"small"})) return "metadata";
    if (has_any(family, {"log", "text"})) return "ordering";
    return "payload_entropy";
}

// Joins three sources: the file table maps each stream to a family, the stream directory gives the
// encoded sizes, and the breakdown decides which families get a row. Sizes collected under a name
// that the breakdown lacks therefore appear in no row.
std::vector<PartitionRow> payload_partition_rows(const Json& manifest) {
    const FamilyBreakdown breakdown = build_family_breakdown(manifest);

    std::map<std::uint64_t, std::string> stream_family;
    for (const Json& entry : json_as_array(json_at(manifest, manifest_key::file_table))) {
        // An entry without this key names no stream and must not claim one. Where several files
        // share a stream, each assignment replaces the one before it.
        if (!json_contains(entry, manifest_key::bundle_payload_stream_id)) continue;
        stream_family[manifest_u64(entry, manifest_key::bundle_payload_stream_id)] = file_entry_family(entry);
    }
    std::map<std::string, std::vector<std::uint64_t>> stream_sizes;
    for (const Json& entry : json_as_array(json_at(manifest, manifest_key::payload_stream_directory))) {
        const auto family = stream_family.find(manifest_u64(entry, manifest_key::payload_stream_id));
        // One branch makes a temporary, so the conditional yields a new string in either case;
        // binding it to a const reference keeps it alive until the end of the loop body.
        const std::string& name = family == stream_family.end() ? std::string(UNKNOWN_NAME) : family->second;
        stream_sizes[name].push_back(manifest_u64(entry, manifest_key::encoded_byte_count));
    }

    std::vector<PartitionRow> rows;
    for (const auto& [family, input_bytes] : breakdown.bytes_by_family) {
        PartitionRow row;
        row.family_name = family;
        row.input_bytes = input_bytes;
        // A family can have input bytes but no payload entry; it keeps its row with 0 payload
        // bytes.
        const auto payload = breakdown.payload_bytes_by_family.find(family);
        row.payload_bytes = payload == breakdown.payload_bytes_by_family.end() ? 0 : payload->second;
        const auto sizes = stream_sizes.find(family);
        // A list exists only once a size has been pushed into it, so a family found here has at
        // least one stream and max_element can be dereferenced.
        if (sizes != stream_sizes.end()) {
            row.stream_count = sizes->second.size();
            row.max_stream_bytes = *std::max_element(sizes->second.begin(), sizes->second.end());
            row.median_stream_bytes = median_u64(sizes->second);
        }
        // Integer division rounds down: 10000 bytes in 3 streams give 3333. The dividend is the
        // breakdown's payload count, not the sum of the sizes behind the median and maximum. The
        // reason below depends on this value, so it must be set first.
        row.avg_stream_bytes = row.stream_count == 0 ? 0 : row.payload_bytes / row.stream_count;
        row.suspected_gap_reason = suspected_gap_reason(family, row.stream_count, row.avg_stream_bytes);
        rows.push_back(std::move(row));
    }
    return rows;
}

// The map is walked in byte order and only a strictly higher count replaces the best, so with
// "metadata" and "ordering" both at 2 the answer is "metadata". A reason counted 0 times cannot
// displace "none".
std::string most_frequent_reason(const std::map<std::string, std::uint64_t>& counts) {
    std::string best(NO_REASON);
    std::uint64_t best_count = 0;
    for (const auto& [reason, count] : counts) {
        if (count > best_count) {
            best = reason;
            best_count = count;
        }
    }
    return best;
}

void run_p16b_payload_partition(const fs::path& output) { run_p16b_payload_partition_on(output, make_p16_corpora); }

void run_p16b_payload_partition_on(const fs::path& output, const ProfiledCorpusMaker& make_corpora) {
    make_output_folder(output);
    // Checked before any corpus is generated, so a run without its prerequisites stops early.
    if (!has_passed_p16a_outputs(output)) fail(std::string(MSG_P16B_REQUIRES));

    const std::vector<ProfiledCorpusEntry> corpora = make_corpora(output);
    make_output_folder(output / P16B_ARCHIVES_DIR);
    StudyCsv partition(output / P16B_PARTITION_MATRIX_NAME, P16B_PARTITION_HEADER);
    StudyCsv ordering(output / P16B_ORDERING_MATRIX_NAME, P16B_ORDERING_HEADER);
    bool passed = true;
    std::map<std::string, std::uint64_t> reasons;

    for (const ProfiledCorpusEntry& entry : corpora) {
        const CorpusDiagnostics diagnostics =
            diagnose_corpus(entry, output / P16B_ARCHIVES_DIR / entry.id / P16B_ARCHIVE_FILE);
        for (const PartitionRow& row : diagnostics.partition) {
            // Counted once per family row, not per corpus, so a corpus with many families weighs
            // more in the summary's most frequent reason.
            ++reasons[row.suspected_gap_reason];
            partition.add_row(partition_row(entry.id, row));
        }
        for (std::string_view mode : P16B_ORDERING_MODES) {
            // The four modes other than "path_hash" share the original plan, so their rows for one
            // corpus carry the same two hashes. The stream count comes from the single packed
            // archive and is the same in all five rows.
            const AutoMixedPlan& plan = mode == "path_hash" ? diagnostics.path_hash_plan : diagnostics.original_plan;
            ordering.add_row(CsvRow()
                                 .text(csv_escape(entry.id))
                                 .text(mode)
                                 .text(plan.semantic_plan_hash)
                                 .text(plan.family_assignment_hash)
                                 .count(diagnostics.stream_count)
                                 .text(ORDERING_NOTES)
                                 .str());
        }
        // A mismatch is remembered but does not stop the loop, so the remaining corpora still get
        // their rows.
        passed = passed && diagnostics.decoded_digest == diagnostics.dataset_digest;
    }

    const fs::path summary = output / P16B_SUMMARY_NAME;
    // Written before the failure is raised, so that a run with a digest mismatch leaves a summary
    // with the failed status.
    write_report_text(summary, p16b_summary_text(passed, corpora.size(), most_frequent_reason(reasons), partition.path(),
                                                 ordering.path()));
    if (!passed) fail(std::string(MSG_P16B_FAILED));
    std::cout << "p16b_payload_partition_diagnostics_ok=true\n"
              << "matrix=" << report_path_text(partition.path()) << "\n"
              << "ordering=" << report_path_text(ordering.path()) << "\n"
              << "summary=" << report_path_text(summary) << "\n";
}

}  // namespace vurn
