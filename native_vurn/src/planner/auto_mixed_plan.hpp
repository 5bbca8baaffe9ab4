// The auto-mixed plan report: how the auto-mixed pack-folder profile would treat every file of a
// folder, computed without packing (families, methods, dataset features and three pinning hashes),
// and the JSON report, CSV matrix and Markdown summary that analyze-folder and pack-folder leave.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "format/dataset.hpp"
#include "format/json.hpp"
#include "planner/bundle_options.hpp"
#include "planner/content_families.hpp"

namespace vurn {

// Files written into the output folder beside the plan report.
inline constexpr std::string_view AUTO_MIXED_PLAN_MATRIX_NAME = "native_vurn_p9_auto_mixed_plan_matrix.csv";
inline constexpr std::string_view AUTO_MIXED_PLAN_SUMMARY_NAME = "auto_mixed_plan_summary.md";
// The plan report: in the output folder when analysing a folder without a report path, and
// beside the archive (its path plus this suffix) when packing.
inline constexpr std::string_view AUTO_MIXED_PLAN_DEFAULT_REPORT_NAME = "example_auto_mixed_plan.json";
inline constexpr std::string_view AUTO_MIXED_PLAN_REPORT_SUFFIX = ".auto_mixed_plan.json";

// The profile names the report carries; the semantic hash text begins with the selected one.
inline constexpr std::string_view AUTO_MIXED_REQUESTED_PROFILE = PROFILE_AUTO;
inline constexpr std::string_view AUTO_MIXED_SELECTED_PROFILE = "auto_mixed_v1";
inline constexpr std::uint64_t AUTO_MIXED_AUTODETECT_VERSION = 1;

struct AutoMixedPlan {
    Json plan;  // the report document; null until built
    // Keyed by selected family, in byte order.
    std::map<std::string, std::uint64_t> family_input_bytes;
    std::map<std::string, std::uint64_t> family_file_count;
    std::map<std::string, std::string> family_method;
    std::uint64_t total_bytes = 0;
    std::uint64_t file_count = 0;
    std::uint64_t small_file_count_1k = 0;  // files of at most 1024 bytes
    std::uint64_t small_file_count_4k = 0;
    std::uint64_t small_file_count_16k = 0;
    std::uint64_t small_file_count_64k = 0;
    std::string dataset_sha256;
    std::string dataset_features_hash;
    std::string family_assignment_hash;
    std::string semantic_plan_hash;
};

// One file as the plan sees it: its digest, extension, content family and family decision.
struct AutoMixedPlanFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    std::string extension;
    std::string content_family;
    FamilyDecision decision;
};

// The plan rows of every file of a walked dataset, in path byte order (classified in parallel).
std::vector<AutoMixedPlanFile> classify_auto_mixed_files(const DatasetFiles& files, std::uint64_t threshold);

// The plan of files already classified (in path byte order) whose dataset digest is known; a
// pack that routed a folder under the auto-mixed profile has both, so the folder is read once.
AutoMixedPlan build_auto_mixed_plan_of_files(std::vector<AutoMixedPlanFile> files, const std::string& dataset_sha256,
                                             std::uint64_t threshold);

// Walks the folder under the schedule (an unknown one fails the walk) but visits files in path
// byte order, so the plan is the same for every schedule.
AutoMixedPlan build_auto_mixed_plan(const std::filesystem::path& input, std::string_view schedule,
                                    std::uint64_t threshold);

// Creates the output folder, plans the input with the auto-mixed threshold, then writes the report
// to plan_report and the matrix and summary into the output folder; the schedule names the walk and
// fills the matrix's schedule column. Any file that cannot be written fails with
// "cannot write file: " + its path, and a walk failure leaves every file unwritten.
void write_auto_mixed_plan_outputs(const std::filesystem::path& input, const std::filesystem::path& plan_report,
                                   const std::filesystem::path& output, std::string_view schedule);

// The same three outputs of a plan already built from `input`.
void write_auto_mixed_plan_files(const AutoMixedPlan& plan, const std::filesystem::path& input,
                                 const std::filesystem::path& plan_report, const std::filesystem::path& output,
                                 std::string_view schedule);

// The three outputs as (path, text), in the order they are written: the report, the matrix, the
// summary.
struct AutoMixedPlanOutput {
    std::filesystem::path path;
    std::string text;
};
std::vector<AutoMixedPlanOutput> auto_mixed_plan_outputs(const AutoMixedPlan& plan, const std::filesystem::path& input,
                                                         const std::filesystem::path& plan_report,
                                                         const std::filesystem::path& output,
                                                         std::string_view schedule);
// Their paths alone, known before the plan is.
std::vector<std::filesystem::path> auto_mixed_plan_output_paths(const std::filesystem::path& plan_report,
                                                                const std::filesystem::path& output);

}  // namespace vurn
