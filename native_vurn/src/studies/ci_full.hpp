// CI-full: the golden regression and the five long stress and small-file studies as gates, each
// timed and recorded even when it fails, then the summary, the cache hygiene summary and the
// verdict. The long gates answer from their own cached passes when nothing changed.
#pragma once

#include <filesystem>

namespace vurn {

void run_ci_full(const std::filesystem::path& input, const std::filesystem::path& output,
                 const std::filesystem::path& oracle_plan);

}  // namespace vurn
