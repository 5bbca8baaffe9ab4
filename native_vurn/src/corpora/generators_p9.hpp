// Generators of the P9 auto-mixed datasets: a mixed project snapshot and a heterogeneous
// negative control of random files.
#pragma once

#include <filesystem>

namespace vurn {

void write_mixed_project_snapshot_corpus(const std::filesystem::path& root);
void write_p9_negative_heterogeneous_corpus(const std::filesystem::path& root);

}  // namespace vurn
