// Writes what a passed release candidate and a passed release package leave in an output folder,
// for suites of the studies that require that evidence.
#pragma once

#include <filesystem>
#include <string>

#include "platform/file_io.hpp"
#include "harness/release_evidence.hpp"

namespace vurn::testing {

inline constexpr std::string_view PASSED_SUMMARY_TEXT = "# Summary\n\nStatus: `passed`\n";
inline constexpr std::string_view RELEASE_PACKAGE_MATRIX_TEXT =
    "package,check,passed,notes\n"
    "avx2,version_reported,true,avx2_build=true\n"
    "avx2,smoke_test_passed,true,\n"
    "scalar,version_reported,true,avx2_build=false\n"
    "scalar,smoke_test_passed,true,\n";

inline void write_release_evidence(const std::filesystem::path& output) {
    std::filesystem::create_directories(output);
    write_file_from_string(output / P14_SUMMARY_NAME, PASSED_SUMMARY_TEXT);
    for (std::string_view matrix : {P14_CLI_MATRIX_NAME, P14_GOLDEN_COMPAT_MATRIX_NAME, P14_BETA_CORPUS_MATRIX_NAME})
        write_file_from_string(output / matrix, "case,passed\n");
    write_file_from_string(output / P145_SUMMARY_NAME, PASSED_SUMMARY_TEXT);
    write_file_from_string(output / P145_MATRIX_NAME, RELEASE_PACKAGE_MATRIX_TEXT);
}

}  // namespace vurn::testing
