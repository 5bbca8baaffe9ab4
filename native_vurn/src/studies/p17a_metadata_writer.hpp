// The metadata-writer study: every P16 corpus packed with its profile's default writer and with the
// experimental metadata-compaction writer (manifest version 4), compared per manifest component
// and against the compaction estimate; the experimental archives restored under three visit
// orders; the P14 golden archives read again; and a copy of a golden archive claiming a future
// manifest version refused with the unsupported-format class. Requires P16A and P16B passed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "studies/p16b_payload_partition.hpp"
#include "harness/future_manifest_archive.hpp"  // future_manifest_version_refused
#include "harness/golden_archives.hpp"

namespace vurn {

inline constexpr std::string_view P17A_WRITER_MATRIX_NAME = "native_vurn_p17a_metadata_writer_matrix.csv";
inline constexpr std::string_view P17A_COMPONENTS_MATRIX_NAME = "native_vurn_p17a_metadata_components_matrix.csv";
inline constexpr std::string_view P17A_COMPAT_MATRIX_NAME = "native_vurn_p17a_format_compat_matrix.csv";
inline constexpr std::string_view P17A_SCHEDULE_MATRIX_NAME = "native_vurn_p17a_schedule_matrix.csv";
inline constexpr std::string_view P17A_SUMMARY_NAME = "native_vurn_p17a_summary.md";
inline constexpr std::string_view P17A_ARCHIVES_DIR = "p17a_archives";
inline constexpr std::string_view P17A_EXTRACT_DIR = "p17a_extract_file";
inline constexpr std::string_view P17A_GOLDEN_EXTRACT_DIR = "p17a_golden_extract";
inline constexpr std::string_view P17A_DEFAULT_ARCHIVE = "current_p9_v3.vurn";
inline constexpr std::string_view P17A_EXPERIMENTAL_ARCHIVE = "experimental_p9_v4.vurn";
inline constexpr std::string_view P17A_FUTURE_ARCHIVE = "future_manifest_v99.vurn";
inline constexpr std::string_view P17A_FUTURE_CASE = "future_manifest_v99";

// The golden archive set of the release candidate, in the order they are checked.
inline constexpr std::string_view P17A_GOLDEN_SOURCE_DIR = "p14_golden_archives";
inline constexpr std::array<std::string_view, 4> P17A_GOLDEN_ARCHIVES = {
    "golden_compact_v1.vurn", "golden_p7b_bundle_v2.vurn", "golden_p9_auto_mixed_v3.vurn",
    "golden_negative_guarded.vurn"};
// The golden archive whose manifest the future-version case rewrites.
inline constexpr std::string_view P17A_FUTURE_SOURCE = "golden_p9_auto_mixed_v3.vurn";

inline constexpr std::array<std::string_view, 3> P17A_SCHEDULES = {"original", "reversed", "path_hash"};

inline constexpr std::string_view MSG_P17A_REQUIRES = "P17A requires passed P16A and P16B outputs";
inline constexpr std::string_view MSG_P17A_FAILED = "P17A metadata writer failed";

inline constexpr std::string_view P17A_WRITER_HEADER =
    "profile_name,archive_bytes_before,archive_bytes_after,archive_delta_bytes,p16a_estimated_after,"
    "p16a_estimate_delta_bytes,payload_bytes,manifest_bytes_before,manifest_bytes_after,path_table_bytes_before,"
    "path_table_bytes_after,file_table_bytes_before,file_table_bytes_after,offset_table_bytes_before,"
    "offset_table_bytes_after,container_bytes_hash_before,container_bytes_hash_after,semantic_plan_hash_before,"
    "semantic_plan_hash_after,family_assignment_hash_before,family_assignment_hash_after,decoded_ok,safe_verify_ok,"
    "extract_file_sha_ok,inspect_families_ok,inspect_why_ok,schedule_hash_unique_count,negative_guarded,notes";
inline constexpr std::string_view P17A_COMPONENTS_HEADER = "profile_name,component,before_bytes,after_bytes,delta_bytes,notes";
inline constexpr std::string_view P17A_SCHEDULE_HEADER =
    "profile_name,schedule,archive_path,semantic_plan_hash,decoded_ok,negative_guarded,notes";
inline constexpr std::string_view P17A_COMPAT_HEADER =
    "case_id,archive_path,inspect_ok,verify_safe_ok,list_ok,extract_file_ok,expected_failure,passed,notes";

// Writes to `target` a copy of the small-file-bundle archive at `source` whose manifest version
// varint (after the 8-byte manifest magic) is replaced by `version`; everything else of the
// manifest, the payload and the header digests stay, and the container's own digests are fresh.
void write_manifest_version_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                                 std::uint64_t version);

// Summed over the corpora: bytes the experimental writer saved where it saved, the corpus that
// saved most (the first on a tie; "none" while none saved), and |after - estimate| added up.
struct P17aSavings {
    std::uint64_t total_saved = 0;
    std::uint64_t best_saved = 0;
    std::string best_corpus = "none";
    std::uint64_t aggregate_gap = 0;

    void add(std::string_view corpus, std::uint64_t before, std::uint64_t after, std::uint64_t estimated_after);
};

// The study on the standard P16 corpora.
void run_p17a_metadata_writer(const std::filesystem::path& output);
// The same on the corpora the maker regenerates under the output folder.
void run_p17a_metadata_writer_on(const std::filesystem::path& output, const ProfiledCorpusMaker& make_corpora);

}  // namespace vurn
