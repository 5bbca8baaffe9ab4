// Tests of the bundle option sets: defaults, every pack-folder profile, the ablation, P7B-solid
// and P17B variants, and the messages of unknown profiles and variants.
#include "planner/bundle_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../test_support.hpp"
#include "platform/error.hpp"

namespace vurn {
namespace {

using testing::failure_of;

// These values are the base for the expected options of most tests below, which start from
// init_bundle_options and change only some fields. A changed default would shift both sides there,
// so this is the test that catches it.
TEST(BundleOptionsTest, Defaults) {
    const BundleOptions o = init_bundle_options();
    EXPECT_EQ(o.small_file_threshold, 4096u);
    EXPECT_EQ(o.grouping, "folder_ext_pathhash");
    EXPECT_EQ(o.ablation, "P7B_full");
    EXPECT_EQ(o.selected_profile, "small-files");
    EXPECT_TRUE(o.path_string_table);
    // The flags are joined into one check, so a failure tells that some flag is set but not which
    // one.
    EXPECT_FALSE(o.store_forced || o.lz_range_forced || o.raw64_offsets || o.text_only_bundle ||
                 o.show_backend_mode || o.auto_mixed_mode || o.metadata_compaction || o.prefix_offset_metadata ||
                 o.payload_preconditioners);
}

// Each row holds only the fields that vary between profiles. The loop puts them over the defaults
// and compares whole option sets, so a profile that touches some other field fails too.
TEST(BundleOptionsTest, PackFolderProfiles) {
    struct Row {
        std::string profile;
        std::uint64_t threshold;
        std::string grouping, ablation, selected_profile;
        bool auto_mixed, store;
    };
    // A threshold of 0 marks store and generic, which differ from each other in the store flag and
    // labels. The label in ablation and the one in selected_profile are separate: auto-mixed gives
    // P9_auto_mixed_v1 and auto_mixed_v1.
    const std::vector<Row> rows = {
        {"auto-mixed", 32768, "extension_global", "P9_auto_mixed_v1", "auto_mixed_v1", true, false},
        {"auto", 32768, "extension_global", "P9_auto_mixed_v1", "auto_mixed_v1", true, false},
        {"p7b-solid", 32768, "extension_global", "pack_folder_p7b_solid", "p7b-solid", false, false},
        {"small-files", 4096, "folder_ext_pathhash", "pack_folder_small_files", "small-files", false, false},
        {"store", 0, "folder_ext_pathhash", "pack_folder_store", "store", false, true},
        {"generic", 0, "folder_ext_pathhash", "pack_folder_generic_p7b_payload_fallback", "generic", false, false},
    };
    for (const Row& row : rows) {
        BundleOptions expected = init_bundle_options();
        expected.small_file_threshold = row.threshold;
        expected.grouping = row.grouping;
        expected.ablation = row.ablation;
        expected.selected_profile = row.selected_profile;
        // All pack-folder profiles turn this on, although the default is off.
        expected.show_backend_mode = true;
        expected.auto_mixed_mode = row.auto_mixed;
        expected.store_forced = row.store;
        EXPECT_EQ(make_pack_folder_options(row.profile), expected) << row.profile;
    }
    EXPECT_EQ(make_pack_folder_options("auto"), make_pack_folder_options("auto-mixed"));
    // This guards the published list against naming a profile that the function rejects. A profile
    // added to the list also needs its own row above to have its values checked.
    for (const auto& profile : PACK_FOLDER_PROFILES) EXPECT_NO_THROW(make_pack_folder_options(profile));
}

TEST(BundleOptionsTest, UnknownProfilesFailAsUserInput) {
    // Names must match exactly: other case, an underscore for a hyphen, and a leading or trailing
    // space are all refused, and so is the empty name. Nothing is trimmed or normalized.
    for (const std::string profile : {"Auto", "small_files", "p7b_solid", "STORE", "", " store", "auto-mixed "}) {
        EXPECT_EQ(failure_of([&] { make_pack_folder_options(profile); }), unsupported_profile_message(profile));
        // The literal pins the wording itself; without it, the line above would compare the
        // failure only with the helper's own text.
        EXPECT_EQ(unsupported_profile_message(profile), "unsupported pack-folder profile: " + profile);
    }
}

TEST(BundleOptionsTest, AblationOptions) {
    struct Row {
        std::string ablation;
        // Lambdas without captures convert to this plain function pointer, so each row can state
        // its change to the default options directly.
        void (*change)(BundleOptions&);
    };
    // Unlike profiles, an unknown ablation does not fail: anything_else keeps the default settings
    // and is recorded as the label. varint_offset_table also changes nothing but the label, as
    // raw64_offsets is already off by default.
    const std::vector<Row> rows = {
        {"P7B_full", [](BundleOptions&) {}},
        {"no_path_string_table", [](BundleOptions& o) { o.path_string_table = false; }},
        {"no_extension_grouping", [](BundleOptions& o) { o.grouping = "folder_only"; }},
        {"no_folder_grouping", [](BundleOptions& o) { o.grouping = "extension_global"; }},
        {"store_bundle_only", [](BundleOptions& o) { o.store_forced = true; }},
        {"lz_range_bundle", [](BundleOptions& o) { o.lz_range_forced = true; }},
        {"raw_offset_table", [](BundleOptions& o) { o.raw64_offsets = true; }},
        {"varint_offset_table", [](BundleOptions&) {}},
        {"anything_else", [](BundleOptions&) {}},
    };
    for (const Row& row : rows) {
        BundleOptions expected = init_bundle_options();
        // 777 differs from the default of 4096, which proves that the caller's threshold is passed
        // through.
        expected.small_file_threshold = 777;
        expected.ablation = row.ablation;
        row.change(expected);
        EXPECT_EQ(p7b_ablation_options(row.ablation, 777), expected) << row.ablation;
    }
}

// For P7B_solid_by_extension the dataset name picks the threshold, while the grouping stays
// extension_global.
TEST(BundleOptionsTest, SolidVariantOptions) {
    struct Row {
        std::string dataset, variant;
        std::uint64_t threshold;
        std::string grouping;
        bool text_only;
    };
    // The name mixed_icons fits two rules, and their order decides: it gets the 32768 of mixed and
    // not the 8192 of icons. Reordering the tests in the function would change it. Mixed_logs,
    // with its capital letter, gets the same 16384 as plain logs.
    const std::vector<Row> rows = {
        {"any", "P7B_current_full", 4096, "folder_ext_pathhash", false},
        {"mixed_icons", "P7B_solid_by_extension", 32768, "extension_global", false},  // "mixed" is tested first
        {"big_project", "P7B_solid_by_extension", 32768, "extension_global", false},
        {"wp_site", "P7B_solid_by_extension", 8192, "extension_global", false},
        {"icons", "P7B_solid_by_extension", 8192, "extension_global", false},
        {"Mixed_logs", "P7B_solid_by_extension", 16384, "extension_global", false},  // case-sensitive
        {"logs", "P7B_solid_by_extension", 16384, "extension_global", false},
        {"any", "P7B_solid_by_folder", 2048, "folder_only", false},
        {"any", "P7B_solid_global_text", 32768, "global_bundle", true},
        {"any", "P7B_solid_guarded_mixed", 32768, "extension_global", false},
    };
    for (const Row& row : rows) {
        BundleOptions expected = init_bundle_options();
        expected.ablation = row.variant;
        expected.small_file_threshold = row.threshold;
        expected.grouping = row.grouping;
        expected.text_only_bundle = row.text_only;
        EXPECT_EQ(p7b_solid_variant_options(row.dataset, row.variant), expected) << row.dataset << " " << row.variant;
    }
    // A variant name in the wrong case is an error here, in contrast to the lenient ablation
    // names.
    EXPECT_EQ(failure_of([] { p7b_solid_variant_options("x", "p7b_solid_by_folder"); }),
              "unknown P7B-solid variant: p7b_solid_by_folder");
    EXPECT_EQ(failure_of([] { p7b_solid_variant_options("x", ""); }), unknown_p7b_solid_variant_message(""));
}

TEST(BundleOptionsTest, P17bVariantOptions) {
    // Guarded-mixed partition replaces everything by the auto-mixed profile, label included.
    EXPECT_EQ(p17b_variant_options("guarded_mixed_current", "extension_then_size_bucket", "small-files"),
              make_pack_folder_options("auto-mixed"));

    // The base profile is loaded first, then the partition and ordering replace single fields.
    // What they leave alone, such as selected_profile, stays as p7b-solid set it, and the whole
    // set is compared to prove that.
    BundleOptions per_folder = make_pack_folder_options("p7b-solid");
    per_folder.ablation = "P17B_per_folder_solid_log_timestamp_like_order";
    per_folder.grouping = "folder_only";
    per_folder.small_file_threshold = 32768;
    per_folder.text_only_bundle = true;
    EXPECT_EQ(p17b_variant_options("per_folder_solid", "log_timestamp_like_order", "p7b-solid"), per_folder);

    struct Row {
        std::string partition, ordering, profile;
        std::uint64_t threshold;
        std::string grouping;
        bool text_only;
    };
    // The size orderings act as a lower bound on the threshold: size_bucketed_text_order lifts
    // 4096 to 32768 for small-files, but leaves the 131072 of one_solid_per_text_family alone.
    // With current_partitions and current_canonical the profile's own 4096 stays. In the last row
    // the ordering replaces the extension_global grouping of auto with folder_only.
    const std::vector<Row> rows = {
        {"fewer_larger_text_partitions", "current_canonical", "small-files", 65536, "extension_global", true},
        {"one_solid_per_text_family", "tar_like_path_order", "store", 131072, "global_bundle", true},
        {"per_extension_solid", "extension_global", "generic", 32768, "extension_global", true},
        {"current_partitions", "current_canonical", "small-files", 4096, "folder_ext_pathhash", false},
        {"current_partitions", "size_bucketed_text_order", "small-files", 32768, "folder_ext_pathhash", false},
        {"current_partitions", "extension_then_size_bucket", "store", 32768, "folder_ext_pathhash", false},
        {"one_solid_per_text_family", "size_bucketed_text_order", "small-files", 131072, "global_bundle", true},
        {"current_partitions", "log_timestamp_like_order", "auto", 32768, "folder_only", false},
    };
    for (const Row& row : rows) {
        const BundleOptions o = p17b_variant_options(row.partition, row.ordering, row.profile);
        const std::string label = row.partition + "/" + row.ordering + "/" + row.profile;
        EXPECT_EQ(o.ablation, "P17B_" + row.partition + "_" + row.ordering) << label;
        EXPECT_EQ(o.small_file_threshold, row.threshold) << label;
        EXPECT_EQ(o.grouping, row.grouping) << label;
        EXPECT_EQ(o.text_only_bundle, row.text_only) << label;
        EXPECT_TRUE(o.show_backend_mode) << label;
        // The partition and ordering show up only in the ablation label; the selected profile
        // remains that of the base.
        EXPECT_EQ(o.selected_profile, make_pack_folder_options(row.profile).selected_profile) << label;
        // Forced store comes from the base profile and survives even a partition that sets its own
        // threshold and grouping, as in the second row.
        EXPECT_EQ(o.store_forced, row.profile == "store") << label;
    }
    // The partition and ordering are valid here, so the failure comes from the base profile, with
    // the same message as a direct lookup.
    EXPECT_EQ(failure_of([] { p17b_variant_options("per_folder_solid", "current_canonical", "tar"); }),
              unsupported_profile_message("tar"));
}

}  // namespace
}  // namespace vurn
