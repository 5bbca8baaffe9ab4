// CI-fast: the self-test gate and the golden regression gate, each timed and recorded even when
// it fails, then the summary, the cache hygiene summary and the verdict.
#pragma once

#include <filesystem>

namespace vurn {

void run_ci_fast(const std::filesystem::path& input, const std::filesystem::path& output,
                 const std::filesystem::path& oracle_plan);

}  // namespace vurn
