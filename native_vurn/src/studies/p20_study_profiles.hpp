// The measurement the P20 studies share: every P20 corpus generated, packed with its profile's
// current writer and with the compacted p9-v4 manifest, and the first archive read back and taken
// apart into file rows, a size attribution and deep metadata statistics.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corpora/corpus_primitives.hpp"
#include "format/container.hpp"
#include "harness/size_attribution.hpp"
#include "planner/bundle_packer.hpp"
#include "vurn/metadata_layout.hpp"

namespace vurn {

inline constexpr std::string_view P20_CORPORA_DIR = "p20_corpora";
inline constexpr std::string_view P20_MIXED_MEDIA_CORPUS_ID = "mixed_media_docs_config";
inline constexpr std::string_view P20_CURRENT_ARCHIVE_NAME = "p9_v3_current.vurn";
inline constexpr std::string_view P20_COMPACTED_ARCHIVE_NAME = "p9_v4_experimental.vurn";

struct MetadataStudyProfile {
    std::string id;  // the corpus id, printed in the profile_name columns
    std::filesystem::path root;
    std::string profile;  // the pack-folder profile
    std::filesystem::path archive_p9_v3;  // <archive folder>/<id>/p9_v3_current.vurn
    std::filesystem::path archive_p9_v4;  // <archive folder>/<id>/p9_v4_experimental.vurn
    PackResult pack_p9_v3;
    PackResult pack_p9_v4;
    LoadedArchive loaded_p9_v3;
    ArchiveSizeAttribution attribution;  // of archive_p9_v3
    DeepMetadataStats deep;              // of archive_p9_v3
};

// The seven P16 corpora followed by the mixed media corpus under "p20_corpora", regenerated.
std::vector<ProfiledCorpusEntry> make_p20_corpora(const std::filesystem::path& output_dir);

// One profile per P20 corpus, in list order. The caller has created archive_dir; the archives of
// an earlier run there are overwritten. Corpora are measured in parallel and never share a file,
// so the result does not depend on the number of cores.
std::vector<MetadataStudyProfile> measure_p20_profiles(const std::filesystem::path& output_dir,
                                                       const std::filesystem::path& archive_dir);

// The simulator's base sizes of one profile: the current pack's archive, manifest, path, file and
// offset tables, the compacted pack's archive, and the attribution's family and bundle tables.
LayoutBaseSizes layout_base_sizes(const MetadataStudyProfile& profile);

}  // namespace vurn
