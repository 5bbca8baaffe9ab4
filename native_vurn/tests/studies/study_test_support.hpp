// Helpers of the study suites: the repository top with the committed fixture and its frozen plan,
// and runs of the program from the top (where the reference decoder's relative path resolves) or
// from a scratch folder (where it does not).
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "corpora/golden_fixture.hpp"

namespace vurn::testing {

inline const std::filesystem::path REPOSITORY_TOP = std::filesystem::path(VURN_SOURCE_DIR).parent_path();
inline const std::filesystem::path FIXTURE_PATH = REPOSITORY_TOP / GOLDEN_FIXTURE_DIR;
inline const std::filesystem::path FROZEN_PLAN_PATH =
    REPOSITORY_TOP / "experiments/06_vurn_archive/raw/support_cut_plan.json";

// Runs vurn-native in `working`, or from the repository top through a link in the scratch folder
// when `working` is empty (the program's output streams land beside the link, not in the tree).
inline ProgramRun run_native(const ScratchDir& scratch, const std::vector<std::string>& arguments,
                             std::filesystem::path working = {}) {
    if (working.empty()) {
        working = scratch / "top";
        if (!std::filesystem::exists(std::filesystem::symlink_status(working))) {
            std::filesystem::create_directory_symlink(REPOSITORY_TOP, working);
        }
    }
    return run_process(VURN_NATIVE_PATH, arguments, working);
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

inline bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace vurn::testing
