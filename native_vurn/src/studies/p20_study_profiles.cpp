// P20 study profiles: generate, pack twice, read back and measure each P20 corpus.
#include "studies/p20_study_profiles.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include "corpora/corpus_lists.hpp"
#include "corpora/generators_documents.hpp"
#include "format/archive_manifest_keys.hpp"
#include "format/timing.hpp"
#include "planner/bundle_options.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/hardware.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {
namespace {

// Reads the corpus afresh for each pack, so the two packs of a profile do not share a loaded
// dataset.
PackResult pack_corpus(const std::filesystem::path& root, const std::filesystem::path& archive,
                       const BundleOptions& options) {
    // The clock is read in its own statement before the dataset is loaded, so the start time
    // covers the reading too. Inside the call below, the order of evaluating the arguments would
    // not be guaranteed.
    const auto start = MonotonicClock::now();
    return pack_p7b_archive(read_dataset_scheduled(root, "original"), archive, options, false, nullptr, start);
}

// Packs one corpus twice with options that differ only in metadata compaction. Every breakdown is
// taken from the uncompacted archive, and the compacted one contributes only its pack result.
MetadataStudyProfile measure_profile(const ProfiledCorpusEntry& corpus, const std::filesystem::path& archive_dir) {
    MetadataStudyProfile result;
    result.id = corpus.id;
    result.root = corpus.root;
    result.profile = corpus.profile;
    // The corpus id is part of both paths, which keeps parallel workers apart as long as the ids
    // are unique.
    result.archive_p9_v3 = archive_dir / corpus.id / P20_CURRENT_ARCHIVE_NAME;
    result.archive_p9_v4 = archive_dir / corpus.id / P20_COMPACTED_ARCHIVE_NAME;

    const BundleOptions current = make_pack_folder_options(corpus.profile);
    BundleOptions compacted = current;
    compacted.metadata_compaction = true;
    result.pack_p9_v3 = pack_corpus(corpus.root, result.archive_p9_v3, current);
    result.pack_p9_v4 = pack_corpus(corpus.root, result.archive_p9_v4, compacted);

    // The archive is read back from disk, so the attributions below describe the written file.
    // This must follow the first pack.
    result.loaded_p9_v3 = read_archive_timed(result.archive_p9_v3, nullptr);
    const std::vector<MetadataFileRow> rows = collect_metadata_file_rows(result.loaded_p9_v3.manifest);
    result.attribution = attribute_archive_size(corpus.id, result.archive_p9_v3, result.loaded_p9_v3);
    // The stream count comes from the directory in the manifest, because the file rows alone are
    // not used to derive it.
    const std::uint64_t stream_count =
        json_as_array(json_at(result.loaded_p9_v3.manifest, manifest_key::payload_stream_directory)).size();
    result.deep = attribute_deep_metadata(rows, stream_count);
    return result;
}

}  // namespace

// Extends the P16 list with one more corpus at the end, so the P16 entries keep their positions.
std::vector<ProfiledCorpusEntry> make_p20_corpora(const std::filesystem::path& output_dir) {
    std::vector<ProfiledCorpusEntry> corpora = make_p16_corpora(output_dir);
    ProfiledCorpusEntry mixed{std::string(P20_MIXED_MEDIA_CORPUS_ID),
                              output_dir / P20_CORPORA_DIR / P20_MIXED_MEDIA_CORPUS_ID, std::string(PROFILE_AUTO_MIXED)};
    // The files are written before the entry is moved into the list, since mixed.root must not be
    // relied on after the move.
    write_mixed_docs_media_config_corpus(mixed.root);
    corpora.push_back(std::move(mixed));
    return corpora;
}

// Measures the corpora in parallel but returns the profiles in corpus order, because each result
// goes to the index of its corpus.
std::vector<MetadataStudyProfile> measure_p20_profiles(const std::filesystem::path& output_dir,
                                                       const std::filesystem::path& archive_dir) {
    // All corpora exist before the first worker starts, so the workers only read this list.
    const std::vector<ProfiledCorpusEntry> corpora = make_p20_corpora(output_dir);
    std::vector<MetadataStudyProfile> profiles(corpora.size());
    std::vector<std::exception_ptr> failures(corpora.size());
    // Each next++ hands out a number once. With three corpora and two threads, 0, 1 and 2 are
    // given out as work, and 3 and 4 end the two loops.
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < corpora.size(); i = next++) {
            try {
                profiles[i] = measure_profile(corpora[i], archive_dir);
            } catch (...) {
                // The exception is kept in the corpus's own slot, so the worker can go on with the
                // next corpus and nothing escapes from a helper thread.
                failures[i] = std::current_exception();
            }
        }
    };
    const std::size_t threads =
        std::min<std::size_t>(corpora.size(), usable_cpu_count());
    // The calling thread counts as one of the threads: six corpora on four CPUs give three
    // helpers. The test also keeps the unsigned subtraction from wrapping when there are no
    // corpora.
    static_cast<void>(run_with_helper_threads(threads > 1 ? threads - 1 : 0, worker));
    // The failure of the first corpus in list order is the one a serial run would have raised.
    for (const std::exception_ptr& failure : failures) {
        // One failure discards all profiles, but only after every corpus has been tried.
        if (failure) std::rethrow_exception(failure);
    }
    return profiles;
}

// Gathers the sizes from the uncompacted pack and its attribution. The one exception is the
// compacted archive's total, which is there for comparison.
LayoutBaseSizes layout_base_sizes(const MetadataStudyProfile& profile) {
    LayoutBaseSizes base;
    base.p9_v3_archive_bytes = profile.pack_p9_v3.archive_bytes;
    base.p9_v4_archive_bytes = profile.pack_p9_v4.archive_bytes;
    base.manifest_bytes = profile.pack_p9_v3.manifest_bytes;
    base.path_table_bytes = profile.pack_p9_v3.path_table_bytes;
    base.file_table_bytes = profile.pack_p9_v3.file_table_bytes;
    base.offset_table_bytes = profile.pack_p9_v3.offset_table_bytes;
    base.family_table_bytes = profile.attribution.family_table_bytes;
    base.bundle_header_bytes = profile.attribution.bundle_header_bytes;
    return base;
}

}  // namespace vurn
