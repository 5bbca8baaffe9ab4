// One corpus packed the way the decode and product studies pack it: walked once, its dataset
// digest taken from the walk, then packed in path order with the default auto-mixed profile and
// no restore check, and its auto-mixed plan taken from the pack's own routing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corpora/corpus_primitives.hpp"

#include "planner/auto_mixed_plan.hpp"
#include "planner/bundle_packer.hpp"

namespace vurn {

struct CorpusPack {
    std::string dataset_sha256;  // of the walk, independent of the packer
    std::uint64_t input_bytes = 0;
    std::uint64_t file_count = 0;
    PackResult result;
    AutoMixedPlan plan;  // equal to build_auto_mixed_plan(root, "original", AUTO_MIXED_THRESHOLD)
};

// Packs the folder into the archive (its folder is created). Walk and pack failures are passed on.
CorpusPack pack_corpus_auto_mixed(const std::filesystem::path& root, const std::filesystem::path& archive);

// The packs of a corpus list, made side by side on the worker pool before any of them is measured
// (no pack time is reported, and each archive depends on its corpus alone). A corpus whose pack
// failed raises that failure when its pack is taken, so a study meets it at the corpus where a
// loop packing one corpus at a time would have.
class CorpusPacks {
public:
    using ArchivePath = std::function<std::filesystem::path(const CorpusEntry&)>;
    CorpusPacks(const std::vector<CorpusEntry>& corpora, const ArchivePath& archive_of);

    const CorpusPack& take(std::size_t index) const;

private:
    std::vector<CorpusPack> packs_;
    std::vector<std::exception_ptr> failures_;
};

}  // namespace vurn
