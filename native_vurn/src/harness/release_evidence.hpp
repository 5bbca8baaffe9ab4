// The release-evidence gate: the shared prerequisite test of the studies that build on the
// release candidate and its package. It reads what those two studies left in the output folder
// and answers whether both passed with their evidence in place; it never runs either of them.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace vurn {

// What the release candidate leaves: its summary and its three matrices.
inline constexpr std::string_view P14_SUMMARY_NAME = "native_vurn_p14_summary.md";
inline constexpr std::string_view P14_CLI_MATRIX_NAME = "native_vurn_p14_cli_matrix.csv";
inline constexpr std::string_view P14_GOLDEN_COMPAT_MATRIX_NAME = "native_vurn_p14_golden_compat_matrix.csv";
inline constexpr std::string_view P14_BETA_CORPUS_MATRIX_NAME = "native_vurn_p14_beta_corpus_matrix.csv";
// What the release package leaves: its summary and its one matrix.
inline constexpr std::string_view P145_SUMMARY_NAME = "native_vurn_p145_release_package_summary.md";
inline constexpr std::string_view P145_MATRIX_NAME = "native_vurn_p145_release_package_matrix.csv";

// Texts the package matrix must hold, tested in this order: the smoke rows of both builds and the
// build flag each build's version check records.
inline constexpr std::array<std::string_view, 4> RELEASE_PACKAGE_EVIDENCE_TEXTS = {
    "avx2,smoke_test_passed", "scalar,smoke_test_passed", "avx2_build=true", "avx2_build=false"};

// True when the release candidate passed with its three matrices present, the package passed with
// its matrix present, and that matrix holds every text above. A missing file is a false answer;
// a file-system error while testing a listed output (other than its absence) is raised. Reads only
// those six files, writes and prints nothing.
bool check_p14_release_evidence(const std::filesystem::path& output);

}  // namespace vurn
