// The auto-mixed corpus pack of the decode and product studies: one walk serves the digest,
// the pack and the plan.
#include "harness/corpus_pack.hpp"

#include <utility>
#include <vector>

#include "commands/command_line.hpp"
#include "format/sha256.hpp"
#include "planner/bundle_options.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {

CorpusPack pack_corpus_auto_mixed(const std::filesystem::path& root, const std::filesystem::path& archive) {
    const auto start = MonotonicClock::now();
    CorpusPack pack;
    std::vector<DatasetEntry> entries;
    {
        DatasetFiles files = read_dataset(root);
        pack.dataset_sha256 = compute_dataset_sha256(files);
        pack.file_count = files.size();
        entries.reserve(files.size());
        // Path order, the order of the "original" schedule; the bytes move, nothing is copied.
        for (auto& [path, bytes] : files) {
            pack.input_bytes += bytes.size();
            entries.push_back({path, std::move(bytes)});
        }
    }
    pack.result = pack_p7b_archive(std::move(entries), archive, make_pack_folder_options(DEFAULT_PROFILE), false,
                                   nullptr, start);
    pack.plan = auto_mixed_plan_of_pack(pack.result);
    return pack;
}

CorpusPacks::CorpusPacks(const std::vector<CorpusEntry>& corpora, const ArchivePath& archive_of)
    : packs_(corpora.size()), failures_(corpora.size()) {
    parallel_for(corpora.size(), [&](std::size_t i) {
        try {
            packs_[i] = pack_corpus_auto_mixed(corpora[i].root, archive_of(corpora[i]));
        } catch (...) {
            failures_[i] = std::current_exception();
        }
    });
}

const CorpusPack& CorpusPacks::take(std::size_t index) const {
    if (failures_.at(index)) std::rethrow_exception(failures_[index]);
    return packs_.at(index);
}

}  // namespace vurn
