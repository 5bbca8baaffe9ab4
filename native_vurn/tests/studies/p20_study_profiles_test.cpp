// The P20 profile measurement on the real corpora: eight profiles in list order, each with both
// archives packed, the current one read back, attributed and counted.
#include "studies/p20_study_profiles.hpp"

#include <gtest/gtest.h>

#include "format/archive_manifest_keys.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {

// Measures the profiles once, then checks each against values reached another way: paths rebuilt
// from the id, sizes from the pack results, stream counts from the manifest read back. Corpora
// land under the scratch folder, archives under a folder of their own inside it.
TEST(P20StudyProfiles, MeasuresTheEightCorporaInOrder) {
    testing::ScratchDir temp;
    const std::filesystem::path archives = temp / "p20_archives";
    std::filesystem::create_directories(archives);
    const std::vector<MetadataStudyProfile> profiles = measure_p20_profiles(temp.path(), archives);

    const char* const ids[] = {"p7b_many_small_1000", "p7b_solid_many_small_1000", "wp_plugin_theme_like",
                               "php_js_css_project_like", "docs_config_like", "logs_text_heavy",
                               "negative_mixed_precompressed_random", "mixed_media_docs_config"};
    // A fatal check, because the loop indexes ids by the profile's position and would read past
    // the array if more than eight came back.
    ASSERT_EQ(profiles.size(), std::size(ids));
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const MetadataStudyProfile& p = profiles[i];
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(p.id, ids[i]);
        // The position decides the profile: 0 is small-files, 1 is p7b-solid, 2 to 7 are
        // auto-mixed.
        EXPECT_EQ(p.profile, i == 0 ? "small-files" : i == 1 ? "p7b-solid" : "auto-mixed");
        EXPECT_EQ(p.archive_p9_v3, archives / p.id / "p9_v3_current.vurn");
        EXPECT_EQ(p.archive_p9_v4, archives / p.id / "p9_v4_experimental.vurn");
        EXPECT_TRUE(std::filesystem::is_regular_file(p.archive_p9_v4));
        // The "current" archive carries p7b-v2 for the two non-auto-mixed profiles.
        EXPECT_EQ(p.attribution.manifest_version, i < 2 ? 2u : 3u);
        EXPECT_EQ(p.attribution.profile_name, p.id);
        EXPECT_EQ(p.attribution.attribution_error_bytes, 0);
        EXPECT_EQ(p.attribution.total_archive_bytes, p.pack_p9_v3.archive_bytes);
        // Both archives of a profile must report the same plan hash, although they are packed in
        // different formats.
        EXPECT_EQ(p.pack_p9_v4.semantic_plan_hash, p.pack_p9_v3.semantic_plan_hash);
        // Streams are counted from the directory, not from the rows.
        const std::uint64_t streams =
            json_as_array(json_at(p.loaded_p9_v3.manifest, manifest_key::payload_stream_directory)).size();
        EXPECT_EQ(p.deep.bundle_count, streams);
        // Each stream accounts for eight header bytes, so three streams must give 24.
        EXPECT_EQ(p.deep.bundle_header_bytes, 8 * streams);
        EXPECT_GT(p.deep.total_path_chars, 0u);

        const LayoutBaseSizes base = layout_base_sizes(p);
        EXPECT_EQ(base.p9_v3_archive_bytes, p.pack_p9_v3.archive_bytes);
        EXPECT_EQ(base.p9_v4_archive_bytes, p.pack_p9_v4.archive_bytes);
        EXPECT_EQ(base.family_table_bytes, p.attribution.family_table_bytes);
        EXPECT_EQ(base.bundle_header_bytes, p.attribution.bundle_header_bytes);
        // The first simulated layout is the reference point: its estimate must hit the measured
        // archive size exactly, not approximately.
        EXPECT_EQ(simulate_metadata_layouts(p.deep, base)[0].estimated_archive_bytes, p.pack_p9_v3.archive_bytes);
    }
    EXPECT_TRUE(std::filesystem::is_directory(temp / "p20_corpora" / "mixed_media_docs_config"));
}

}  // namespace
}  // namespace vurn
