// What the beta smokes of the experimental writers share: the beta corpora with one negative
// corpus of random and precompressed files appended, the plan check that packs a corpus under
// three visit orders, and the count of files kept in store-like families.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corpora/corpus_primitives.hpp"
#include "format/container.hpp"
#include "format/json.hpp"
#include "planner/bundle_options.hpp"

namespace vurn {

inline constexpr std::string_view NEGATIVE_BETA_CORPUS_ID = "negative_mixed_precompressed_random";

// The visit orders of the plan check, in the order they are packed.
inline constexpr std::array<std::string_view, 3> PLAN_CHECK_SCHEDULES = {"original", "reversed", "path_hash"};

// The six P14 beta corpora, regenerated, then the negative corpus: label <label_prefix>_ + id,
// root <output>/<corpora_dir>/<id>, filled afresh with random and precompressed files.
std::vector<CorpusEntry> make_beta_corpora_with_negative(const std::filesystem::path& output,
                                                         std::string_view label_prefix, std::string_view corpora_dir);

// Packs the folder under each plan-check schedule into <folder>/<prefix><schedule>.vurn with the
// same options (no decode check), side by side, and returns the number of distinct semantic plan
// hashes: 1 when the visit order does not change the plan.
std::size_t schedule_plan_hash_count(const std::filesystem::path& root, const std::filesystem::path& folder,
                                     std::string_view prefix, const BundleOptions& options);

// One written archive as the studies check it: read back and validated, restored without writing
// (the elapsed time and the decoded dataset digest kept), then its sample files extracted into
// sample_folder (elapsed time and verdict kept). Read, restore and extraction failures are raised.
struct WrittenArchiveCheck {
    LoadedArchive loaded;
    std::string decoded_digest;
    double safe_verify_ms = 0;
    double extract_file_ms = 0;
    bool extract_ok = false;
};
// With times_reported the restore and the extraction are timed spans (harness/timing_gate.hpp);
// a study that does not report their times lets them run beside its other work.
WrittenArchiveCheck check_written_archive(const std::filesystem::path& archive,
                                          const std::filesystem::path& sample_folder, bool times_reported);

// What a beta smoke records of the one archive per corpus that it checks.
struct BetaArchiveChecks {
    std::uint64_t files = 0;        // of the dataset walk
    bool decoded_equal = false;     // the no-write restore gave the dataset's digest
    double safe_verify_ms = 0;
    double extract_file_ms = 0;
    bool extract_ok = false;
    std::size_t schedule_hashes = 0;
    std::uint64_t store_class_files = 0;  // count_store_class_files of its manifest
};
// Fills everything but schedule_hashes from the written-archive check.
void record_beta_archive(BetaArchiveChecks& checks, const WrittenArchiveCheck& check, std::string_view dataset_digest,
                         std::uint64_t files);

// The study's row verdict on the negative guard: a corpus that is not negative passes; a
// negative one passes when every one of its files is counted store-like.
bool negative_guard_holds(std::string_view corpus_id, std::uint64_t store_class_files, std::uint64_t files);

}  // namespace vurn
