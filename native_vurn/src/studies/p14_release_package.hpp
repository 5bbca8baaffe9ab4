// The release-package study: freezes a passed release candidate into one release folder per
// build under "dist" of the working folder (program, documents, scripts, sample project, golden
// samples, checksum list), proves each folder's program reports its build and that its own smoke
// script runs a whole pack, inspect, verify and extract cycle, and reports ten checks per package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "harness/release_evidence.hpp"
#include "harness/study_files.hpp"

namespace vurn {

inline constexpr std::string_view RELEASE_DIST_DIR = "dist";
inline constexpr std::string_view MSG_P145_REQUIRES_P14 =
    "P14.5 requires existing passed P14 release-candidate artefacts; run --run-p14-release-candidate explicitly first";
inline constexpr std::string_view MSG_P145_GATE_FAILED = "P14.5 release package gate failed";

// One package to build, its sources relative to the working folder.
struct ReleasePackageBuild {
    std::string_view package;
    std::string_view release_folder;
    std::string_view executable_source;
    std::string_view build_profile;
    std::string_view avx2_build;
};
// The AVX2 package, then the scalar one.
const std::vector<ReleasePackageBuild>& release_package_builds();

struct ReleasePackageResult {
    std::string package;
    std::string expected_build_profile;
    std::string avx2_build;
    std::filesystem::path release_dir;
    std::filesystem::path smoke_log;
    std::filesystem::path version_log;
    std::uint64_t golden_sample_count = 0;
    std::uint64_t sha_lines = 0;
    double smoke_ms = 0;
    bool release_dir_created = false;
    bool exe_copied = false;
    bool docs_copied = false;
    bool readme_first_written = false;
    bool golden_samples_copied = false;
    bool scripts_written = false;
    bool release_notes_written = false;
    bool checksums_generated = false;
    bool version_checked = false;
    bool smoke_test_passed = false;
};

// Builds one package: the release folder <top>/dist/<release folder> made afresh, the program
// and the five documents copied from <top>, the fixed content written, the version check and the
// smoke script run through the process runner (output to the two logs in the output folder), the
// smoke work folder removed and the checksum list written; the flags then read from disk. A
// missing program or document fails with "required release file missing: " + its source.
ReleasePackageResult build_release_package(const std::filesystem::path& output, const std::filesystem::path& top,
                                           const ReleasePackageBuild& build);

bool all_release_checks_passed(const ReleasePackageResult& result);

// The ten matrix rows of one package.
void write_release_package_rows(StudyCsv& matrix, const ReleasePackageResult& result);

// The study with the working folder as the top; `top` is the folder that holds native_vurn,
// docs and dist ("" for the current folder, whose paths then print relative).
void run_p14_release_package_from(const std::filesystem::path& output, const std::filesystem::path& top);
void run_p14_release_package(const std::filesystem::path& output);

}  // namespace vurn
