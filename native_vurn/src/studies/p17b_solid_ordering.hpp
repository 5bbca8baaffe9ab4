// The solid-ordering diagnostics: why bundle archives of project-like corpora stay larger than one
// solid tar.gz stream. Per corpus, the normal archive and sixteen explicit diagnostic archives
// (four orderings by four partitionings), each restored and sample-extracted, measured by its
// payload streams and given a suspected gap reason; the smallest ordering per partitioning and the
// smallest variant per corpus. No default changes: the variants reach only these archives.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "format/json.hpp"
#include "harness/study_files.hpp"
#include "planner/bundle_packer.hpp"

namespace vurn {

inline constexpr std::string_view P17B_ORDERING_MATRIX_NAME = "native_vurn_p17b_ordering_diagnostics_matrix.csv";
inline constexpr std::string_view P17B_PARTITIONING_MATRIX_NAME = "native_vurn_p17b_partitioning_matrix.csv";
inline constexpr std::string_view P17B_GAP_CLASSIFICATION_NAME = "native_vurn_p17b_gap_classification.csv";
inline constexpr std::string_view P17B_SUMMARY_NAME = "native_vurn_p17b_summary.md";
inline constexpr std::string_view P17B_ARCHIVES_DIR = "p17b_archives";
inline constexpr std::string_view P17B_EXTRACT_DIR = "p17b_extract_file";
inline constexpr std::string_view MSG_P17B_REQUIRES = "P17B requires passed P17A outputs";
inline constexpr std::string_view MSG_P17B_FAILED = "P17B diagnostics failed";

// The variants the study packs, in loop and row order.
inline constexpr std::array<std::string_view, 4> P17B_DIAGNOSTIC_ORDERINGS = {
    "current_canonical", "extension_global", "tar_like_path_order", "extension_then_size_bucket"};
inline constexpr std::array<std::string_view, 4> P17B_DIAGNOSTIC_PARTITIONS = {
    "current_partitions", "fewer_larger_text_partitions", "per_extension_solid", "per_folder_solid"};

inline constexpr std::string_view GAP_GUARDED_STORE = "guarded_store_expected";
inline constexpr std::string_view GAP_METADATA = "metadata";
inline constexpr std::string_view GAP_PARTITIONING = "partitioning";
inline constexpr std::string_view GAP_ORDERING = "ordering";
inline constexpr std::string_view GAP_PAYLOAD_ENTROPY = "payload_entropy";

// The payload streams of an archive, from the encoded_byte_count of every entry of its stream
// directory: count, payload bytes / count, the upper median and the largest (all 0 without streams).
struct StreamSizeStats {
    std::uint64_t count = 0;
    std::uint64_t average = 0;
    std::uint64_t median = 0;
    std::uint64_t largest = 0;
};
StreamSizeStats stream_size_stats(const Json& manifest, std::uint64_t payload_bytes);

// The first rule that holds: a negative corpus is guarded STORE; a manifest over a quarter of the
// archive is metadata; more than 32 streams averaging under 8192 bytes is partitioning; a
// non-canonical ordering smaller than the normal archive is ordering; else payload entropy.
std::string_view p17b_gap_reason(std::string_view corpus_id, std::string_view ordering, std::uint64_t manifest_bytes,
                                 std::uint64_t archive_bytes, const StreamSizeStats& streams,
                                 std::uint64_t current_bytes);

// The normal archive of a corpus and the digest of its dataset.
struct P17bNormal {
    std::string digest;
    std::uint64_t archive_bytes = 0;
};

// One diagnostic archive as packed, restored without writing and sample-extracted.
struct P17bDiagnostic {
    PackResult pack;
    StreamSizeStats streams;
    std::string decoded_digest;
    bool extract_ok = false;
    bool guard_ok = true;  // store-like throughout, or not a negative corpus
};

// The three matrices, written corpus by corpus in loop order, with the choices they carry: the
// smallest ordering of each partitioning (the first on equal bytes), the smallest variant of the
// corpus when it beats the normal archive, the strongest reduction over all corpora (the first
// corpus on equal reductions), the gap reasons counted, and the pass verdict.
class P17bRows {
public:
    P17bRows(StudyCsv& ordering, StudyCsv& partitioning, StudyCsv& gaps);

    // A corpus starts with its normal archive, whose digest and size every diagnostic is set against.
    void start_corpus(const P17bNormal& normal);
    // The diagnostic archive of pair i (partition i / 4, ordering i % 4), in pair order; the last
    // ordering of a partitioning writes its row, the last pair the corpus's gap row. The normal
    // archive and the diagnostics must outlive the corpus.
    void add(const std::string& id, std::size_t pair, const P17bDiagnostic& diagnostic);

    bool all_ok() const { return all_ok_; }
    std::int64_t strongest_bytes() const { return strongest_bytes_; }
    const std::string& strongest_label() const { return strongest_label_; }
    // The reason counted most often, the first in byte order on equal counts; "none" without rows.
    std::string most_frequent_reason() const;

private:
    void end_partition(const std::string& id, std::string_view partition);
    void end_corpus(const std::string& id);

    StudyCsv& ordering_;
    StudyCsv& partitioning_;
    StudyCsv& gaps_;
    bool all_ok_ = true;
    std::int64_t strongest_bytes_ = 0;
    std::string strongest_label_ = "none";
    std::map<std::string, std::uint64_t> reason_counts_;
    const P17bNormal* normal_ = nullptr;
    std::uint64_t best_bytes_ = 0;
    std::string best_variant_;
    std::string_view best_reason_;
    const P17bDiagnostic* part_best_ = nullptr;
    std::string_view part_best_ordering_;
    std::string_view part_best_reason_;
};

void run_p17b_solid_ordering_diagnostics(const std::filesystem::path& output);

}  // namespace vurn
