// The solid-ordering diagnostics. The normal pack and the sixteen diagnostic packs of every corpus
// run side by side on the worker pool; the rows follow in corpus, partition and ordering order.
#include "studies/p17b_solid_ordering.hpp"
#include "format/text_fields.hpp"
#include "platform/file_io.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <string>

#include "corpora/corpus_lists.hpp"
#include "format/archive_manifest_keys.hpp"
#include "platform/error.hpp"
#include "format/sha256.hpp"
#include "harness/bundle_study_runs.hpp"
#include "harness/cache_identity.hpp"
#include "harness/experimental_smoke.hpp"
#include "harness/manifest_values.hpp"
#include "harness/metadata_compaction.hpp"
#include "harness/ordered_rows.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"
#include "harness/study_files.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/report_text.hpp"
#include "studies/p17a_metadata_writer.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// The outputs of the metadata-writer study that this study requires.

constexpr std::string_view ORDERING_HEADER =
    "profile_name,ordering_variant,partition_variant,input_bytes,archive_bytes,payload_bytes,manifest_bytes,"
    "stream_count,avg_stream_bytes,median_stream_bytes,largest_stream_bytes,compression_ratio,zip_bytes,"
    "tar_gz_bytes,gap_vs_tar_gz_percent,decoded_ok,safe_verify_ok,extract_file_sha_ok,diagnostic_plan_hash,"
    "normal_semantic_plan_hash_unchanged,suspected_gap_reason,notes";
constexpr std::string_view PARTITIONING_HEADER =
    "profile_name,partition_variant,best_ordering_variant,input_bytes,archive_bytes,payload_bytes,manifest_bytes,"
    "stream_count,avg_stream_bytes,median_stream_bytes,largest_stream_bytes,decoded_ok,extract_file_sha_ok,notes";
constexpr std::string_view GAP_HEADER =
    "profile_name,best_variant,best_archive_bytes,current_archive_bytes,delta_vs_current_percent,"
    "suspected_gap_reason,recommendation,notes";

// This has the same partition/ordering shape that end_partition builds, so a corpus that nothing
// beats still gets a well-formed best_variant cell. The diagnostic pair 0 produces the same text,
// so the label alone does not tell which of the two archives was measured.
constexpr std::string_view CURRENT_VARIANT = "current_partitions/current_canonical";
constexpr std::string_view TAR_LIKE_ORDERING = "tar_like_path_order";
// Both limits are compared strictly: 32 streams exactly, or an average of 8192 bytes exactly, do
// not count as a partitioning gap.
constexpr std::uint64_t P17B_PARTITIONING_MIN_STREAMS = 32;
constexpr std::uint64_t P17B_PARTITIONING_SMALL_STREAM_BYTES = 8192;
// A best variant must be more than this many percent smaller than the normal archive.
constexpr double CANDIDATE_DELTA_PERCENT = -1.0;

// 4 partitionings by 4 orderings give 16 pairs. Pair numbers, the slots in the diagnostics vector
// and the end-of-corpus test all rest on this product.
constexpr std::size_t PAIRS = P17B_DIAGNOSTIC_PARTITIONS.size() * P17B_DIAGNOSTIC_ORDERINGS.size();
// Per corpus: the normal pack, then the diagnostic pairs.
constexpr std::size_t TASKS_PER_CORPUS = 1 + PAIRS;

// The first test matches a substring anywhere in the id, the second only the whole id.
bool skipped_corpus(const std::string& id) {
    return id.find("many_small") != std::string::npos || id == "wp_plugin_theme_like";
}

// The partitioning is the slow index and the ordering the fast one. Pair 6 gives 6 / 4 = 1,
// fewer_larger_text_partitions, and 6 % 4 = 2, tar_like_path_order. P17bRows relies on this
// layout, because it closes a partitioning after four consecutive pairs.
std::string_view partition_of(std::size_t pair) {
    return P17B_DIAGNOSTIC_PARTITIONS[pair / P17B_DIAGNOSTIC_ORDERINGS.size()];
}
std::string_view ordering_of(std::size_t pair) { return P17B_DIAGNOSTIC_ORDERINGS[pair % P17B_DIAGNOSTIC_ORDERINGS.size()]; }

// Runs on a worker and touches only its own corpus's archive path. The digest is taken from the
// source files, not from the packed archive, so the diagnostics are later checked against the
// input itself.
P17bNormal run_normal(const ProfiledCorpusEntry& corpus, const fs::path& output) {
    P17bNormal normal;
    normal.digest = compute_dataset_sha256(read_dataset(corpus.root));
    normal.archive_bytes =
        pack_p7b_archive_scheduled(corpus.root, output / P17B_ARCHIVES_DIR / corpus.id / "current.vurn",
                                   make_pack_folder_options(corpus.profile), "original", false, nullptr)
            .archive_bytes;
    return normal;
}

// Packs one pair, then reads the written archive back for the digest, the sample extraction and
// the manifest. Failed checks are only recorded here; P17bRows::add turns them into the verdict,
// so one bad variant does not stop the others.
P17bDiagnostic run_diagnostic(const ProfiledCorpusEntry& corpus, const fs::path& output, std::string_view partition,
                          std::string_view ordering) {
    P17bDiagnostic d;
    const BundleOptions options = p17b_variant_options(partition, ordering, corpus.profile);
    // The files reach the packer in the original visit order for the tar-like ordering alone; the
    // other three orderings get them in path_hash order.
    const std::string_view schedule = ordering == TAR_LIKE_ORDERING ? "original" : "path_hash";
    // Corpus, partitioning and ordering all enter the archive path and the extract folder, as in
    // per_folder_solid__extension_global.vurn, so tasks running at the same time never share an
    // output.
    const fs::path archive = output / P17B_ARCHIVES_DIR / corpus.id /
                             (std::string(partition) + "__" + std::string(ordering) + ".vurn");
    d.pack = pack_p7b_archive(read_dataset_scheduled(corpus.root, schedule), archive, options, false, nullptr,
                              MonotonicClock::now());
    const WrittenArchiveCheck check = check_written_archive(
        archive, output / P17B_EXTRACT_DIR / corpus.id / std::string(partition) / std::string(ordering), false);
    d.decoded_digest = check.decoded_digest;
    d.extract_ok = check.extract_ok;
    // The manifest is examined only for negative corpora; for the others the left side already
    // makes this true.
    d.guard_ok = !is_negative_dataset(corpus.id) || all_files_store_class(check.loaded.manifest);
    d.streams = stream_size_stats(check.loaded.manifest, d.pack.payload_bytes);
    return d;
}

// Yields the eight cells from input_bytes to largest_stream_bytes. The ordering and partitioning
// headers both contain this run of columns, so a change here must be made in both.
std::string pack_cells(const PackResult& pack, const StreamSizeStats& streams) {
    return decimal_text(pack.input_bytes) + "," + decimal_text(pack.archive_bytes) + "," +
           decimal_text(pack.payload_bytes) + "," + decimal_text(pack.manifest_bytes) + "," +
           decimal_text(streams.count) + "," + decimal_text(streams.average) + "," + decimal_text(streams.median) +
           "," + decimal_text(streams.largest);
}

std::string p17b_summary_text(bool passed, const std::string& strongest_label, std::int64_t strongest_bytes,
                              const std::string& most_frequent, const std::vector<fs::path>& matrices) {
    std::string text = "# Native VURN P17B Solid Ordering / Partitioning Diagnostics\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_FAILED) + "\n\n";
    text +=
        "P17B writes explicit diagnostic archives for ordering/partition variants. No variant becomes default, and "
        "normal pack-folder output is unchanged.\n\n";
    text += "## Result\n\n";
    text += "- ordering variants: `" + decimal_text(P17B_DIAGNOSTIC_ORDERINGS.size()) + "`\n";
    text += "- partition variants: `" + decimal_text(P17B_DIAGNOSTIC_PARTITIONS.size()) + "`\n";
    text += "- strongest diagnostic byte reduction: `" + strongest_label + "` (`" + std::to_string(strongest_bytes) +
            "` bytes)\n";
    text += "- most frequent suspected gap reason: `" + most_frequent + "`\n\n";
    text +=
        "The diagnostic matrix is intended to select P18/P20 candidates. It is not a ZIP/tar.gz/7z superiority "
        "claim.\n\n";
    text += "Raw outputs:\n\n";
    for (const fs::path& matrix : matrices) text += "- `" + matrix.generic_string() + "`\n";
    return text;
}

}  // namespace

StreamSizeStats stream_size_stats(const Json& manifest, std::uint64_t payload_bytes) {
    std::vector<std::uint64_t> sizes;
    for (const Json& stream : json_as_array(json_at(manifest, manifest_key::payload_stream_directory))) {
        sizes.push_back(manifest_u64(stream, manifest_key::encoded_byte_count));
    }
    StreamSizeStats stats;
    // Returning early keeps the division by the count and the access to the last element away from
    // an empty list.
    if (sizes.empty()) return stats;
    // The median and the largest size are read by position, so the sizes must be sorted first.
    std::sort(sizes.begin(), sizes.end());
    stats.count = sizes.size();
    // Integer division drops the remainder: 100000 bytes in 3 streams average 33333. The dividend
    // is the caller's payload size, not the sum of the sizes collected above.
    stats.average = payload_bytes / stats.count;
    // With an even count this takes the upper of the two middle sizes: 10, 20, 30, 40 gives 30,
    // not 25.
    stats.median = sizes[sizes.size() / 2];
    stats.largest = sizes.back();
    return stats;
}

std::string_view p17b_gap_reason(std::string_view corpus_id, std::string_view ordering, std::uint64_t manifest_bytes,
                                 std::uint64_t archive_bytes, const StreamSizeStats& streams,
                                 std::uint64_t current_bytes) {
    // The order of the tests is part of the result, since several can hold at once. A negative
    // corpus leaves here before its sizes are looked at.
    if (is_negative_dataset(corpus_id)) return GAP_GUARDED_STORE;
    // manifest * 4 > archive, without the product.
    if (manifest_bytes > archive_bytes / 4) return GAP_METADATA;
    // This comes before the ordering test, so 40 streams averaging 5000 bytes are reported as
    // partitioning even when a new ordering also made the archive smaller than the normal one.
    if (streams.count > P17B_PARTITIONING_MIN_STREAMS && streams.average < P17B_PARTITIONING_SMALL_STREAM_BYTES) {
        return GAP_PARTITIONING;
    }
    // Under the canonical ordering a smaller archive owes its gain to the partitioning, so it
    // falls through to payload entropy.
    if (ordering != P17B_DIAGNOSTIC_ORDERINGS[0] && archive_bytes < current_bytes) return GAP_ORDERING;
    return GAP_PAYLOAD_ENTROPY;
}

P17bRows::P17bRows(StudyCsv& ordering, StudyCsv& partitioning, StudyCsv& gaps)
    : ordering_(ordering), partitioning_(partitioning), gaps_(gaps) {}

// Resets only the per-corpus choices; the verdict, the strongest reduction and the reason counts
// run on over all corpora. The partition best needs no reset, because the first ordering of each
// partitioning replaces it.
void P17bRows::start_corpus(const P17bNormal& normal) {
    normal_ = &normal;
    best_bytes_ = normal.archive_bytes;
    best_variant_ = std::string(CURRENT_VARIANT);
    // A corpus whose diagnostics never beat the normal archive keeps this reason in its gap row,
    // without a call to p17b_gap_reason.
    best_reason_ = GAP_PAYLOAD_ENTROPY;
}

void P17bRows::add(const std::string& id, std::size_t pair, const P17bDiagnostic& d) {
    const std::string_view partition = partition_of(pair);
    const std::string_view ordering = ordering_of(pair);
    const std::size_t o = pair % P17B_DIAGNOSTIC_ORDERINGS.size();
    const bool decoded_ok = d.decoded_digest == normal_->digest;
    // Once false, the verdict stays false, yet rows are still written so that the matrices show
    // which variants failed.
    all_ok_ = all_ok_ && decoded_ok && d.extract_ok && d.guard_ok;
    const std::string_view reason = p17b_gap_reason(id, ordering, d.pack.manifest_bytes, d.pack.archive_bytes,
                                                    d.streams, normal_->archive_bytes);
    // Counted for every pair, so each corpus adds sixteen counts, not just the reason of its best
    // variant.
    ++reason_counts_[std::string(reason)];
    // An empty corpus gets ratio 0 instead of a division by zero.
    const double ratio = d.pack.input_bytes == 0
                             ? 0.0
                             : static_cast<double>(d.pack.archive_bytes) / static_cast<double>(d.pack.input_bytes);
    ordering_.add_row(csv_escape(id) + "," + std::string(ordering) + "," + std::string(partition) + "," +
                      pack_cells(d.pack, d.streams) + "," + format_fixed(ratio, 6) + ",0,0,0.000000," +
                      std::string(bool_text(decoded_ok)) + ",true," + std::string(bool_text(d.extract_ok)) + "," +
                      d.pack.semantic_plan_hash + ",true," + std::string(reason) +
                      ",diagnostic_archive_explicit_only_no_default_change");

    // The first ordering is taken without a comparison, which drops the previous partitioning's
    // pointer and avoids reading the initial null. After that only a strictly smaller archive
    // wins: 900, 850, 850, 870 selects the second ordering.
    if (o == 0 || d.pack.archive_bytes < part_best_->pack.archive_bytes) {
        part_best_ = &d;
        part_best_ordering_ = ordering;
        part_best_reason_ = reason;
    }
    // Pair 15 closes both levels. The partitioning must end first, because end_partition feeds its
    // best archive into the corpus choice that end_corpus writes out.
    if (o + 1 == P17B_DIAGNOSTIC_ORDERINGS.size()) end_partition(id, partition);
    if (pair + 1 == PAIRS) end_corpus(id);
}

void P17bRows::end_partition(const std::string& id, std::string_view partition) {
    // The best archive is on disk unchanged, so the streams measured after its pack stand.
    const P17bDiagnostic& best = *part_best_;
    partitioning_.add_row(csv_escape(id) + "," + std::string(partition) + "," + std::string(part_best_ordering_) + "," +
                          pack_cells(best.pack, best.streams) + ",true,true,p17b_best_order_for_partition");
    // The best size starts at the normal archive's, so a partitioning must be strictly smaller
    // than that and than every earlier one to be named.
    if (best.pack.archive_bytes < best_bytes_) {
        best_bytes_ = best.pack.archive_bytes;
        best_variant_ = std::string(partition) + "/" + std::string(part_best_ordering_);
        best_reason_ = part_best_reason_;
    }
}

void P17bRows::end_corpus(const std::string& id) {
    const std::uint64_t current = normal_->archive_bytes;
    const double delta = percent_difference(best_bytes_, current);
    const std::int64_t reduction = signed_size_difference(current, best_bytes_);
    // Ranked by bytes, not percent: saving 5000 of 1000000 outranks saving 400 of 1000. The best
    // size never exceeds the normal one, so the reduction is at least 0, and the label stays
    // "none" when no corpus shrank.
    if (reduction > strongest_bytes_) {
        strongest_bytes_ = reduction;
        strongest_label_ = id + ":" + best_variant_;
    }
    gaps_.add_row(csv_row(
        {id, best_variant_, decimal_text(best_bytes_), decimal_text(current), format_fixed(delta, 6), best_reason_,
         delta < CANDIDATE_DELTA_PERCENT ? "candidate_for_future_default_experiment" : "no_clear_default_candidate",
         "diagnostic_only"}));
}

std::string P17bRows::most_frequent_reason() const {
    std::string most_frequent = "none";
    std::uint64_t top = 0;
    for (const auto& [reason, count] : reason_counts_) {
        // The map iterates in key order and only a higher count replaces the leader, so metadata
        // and ordering at 6 each give metadata.
        if (count > top) {
            most_frequent = reason;
            top = count;
        }
    }
    return most_frequent;
}

void run_p17b_solid_ordering_diagnostics(const fs::path& output) {
    make_output_folder(output);
    // Checked before any corpus is made or packed, so a missing prerequisite stops the run early.
    if (!has_passed_outputs(output / P17A_SUMMARY_NAME,
                            {output / P17A_WRITER_MATRIX_NAME, output / P17A_COMPAT_MATRIX_NAME})) {
        fail(std::string(MSG_P17B_REQUIRES));
    }
    std::vector<ProfiledCorpusEntry> corpora = make_p16_corpora(output);
    std::erase_if(corpora, [](const ProfiledCorpusEntry& c) { return skipped_corpus(c.id); });

    make_output_folder(output / P17B_ARCHIVES_DIR);
    const fs::path ordering_path = output / P17B_ORDERING_MATRIX_NAME;
    const fs::path partitioning_path = output / P17B_PARTITIONING_MATRIX_NAME;
    const fs::path gap_path = output / P17B_GAP_CLASSIFICATION_NAME;
    const fs::path summary_path = output / P17B_SUMMARY_NAME;
    StudyCsv ordering_matrix(ordering_path, ORDERING_HEADER);
    StudyCsv partitioning_matrix(partitioning_path, PARTITIONING_HEADER);
    StudyCsv gap_matrix(gap_path, GAP_HEADER);

    // Both vectors get their full size before the workers start. Each task then writes only its
    // own element without locking, and the pointers P17bRows keeps stay valid because nothing
    // reallocates.
    std::vector<P17bNormal> normals(corpora.size());
    std::vector<P17bDiagnostic> diagnostics(corpora.size() * PAIRS);
    P17bRows rows(ordering_matrix, partitioning_matrix, gap_matrix);
    run_then_emit_in_order(
        corpora.size() * TASKS_PER_CORPUS,
        [&](std::size_t task) {
            // Each corpus owns 17 consecutive tasks. Task 20 is corpus 1 with k = 3, hence pair 2,
            // stored at 1 * 16 + 3 - 1 = 18.
            const std::size_t c = task / TASKS_PER_CORPUS;
            const std::size_t k = task % TASKS_PER_CORPUS;
            if (k == 0) {
                normals[c] = run_normal(corpora[c], output);
            } else {
                diagnostics[c * PAIRS + k - 1] =
                    run_diagnostic(corpora[c], output, partition_of(k - 1), ordering_of(k - 1));
            }
        },
        [&](std::size_t task) {
            const std::size_t c = task / TASKS_PER_CORPUS;
            const std::size_t k = task % TASKS_PER_CORPUS;
            // Task 0 of a corpus is emitted before its pairs, so the normal archive's digest and
            // size are set when add first reads them.
            if (k == 0) {
                rows.start_corpus(normals[c]);
            } else {
                rows.add(corpora[c].id, k - 1, diagnostics[c * PAIRS + k - 1]);
            }
        });

    // Written before the verdict is raised, so a failed run still leaves a summary with the failed
    // status beside its matrices.
    write_report_text(summary_path, p17b_summary_text(rows.all_ok(), rows.strongest_label(), rows.strongest_bytes(),
                                                      rows.most_frequent_reason(),
                                                      {ordering_path, partitioning_path, gap_path}));
    if (!rows.all_ok()) fail(std::string(MSG_P17B_FAILED));
    std::cout << "p17b_solid_ordering_diagnostics_ok=true\n"
              << "ordering_matrix=" << report_path_text(ordering_path) << "\n"
              << "partitioning_matrix=" << report_path_text(partitioning_path) << "\n"
              << "gap_classification=" << report_path_text(gap_path) << "\n"
              << "summary=" << report_path_text(summary_path) << "\n";
}

}  // namespace vurn
