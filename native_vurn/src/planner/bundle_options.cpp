// Option sets of the bundle packer: the defaults, the pack-folder profiles and the study
// variants. Pure mappings from names to values; every name comparison is exact.
#include "planner/bundle_options.hpp"

#include <algorithm>

#include "platform/error.hpp"
#include "planner/auto_mixed_plan.hpp"

namespace vurn {
namespace {


}  // namespace

// Turns profile, ablation and variant names into option sets, each starting from the struct's
// defaults, directly or through make_pack_folder_options, and overwriting only some fields.
// Unknown profiles and solid variants fail with the messages built here, whereas unknown ablation,
// partition and ordering names pass without an error. Where one field is assigned twice the later
// value wins, so the order of the steps is part of the result.
std::string unsupported_profile_message(std::string_view profile) {
    return std::string(UNSUPPORTED_PROFILE_PREFIX) + std::string(profile);
}

std::string unknown_p7b_solid_variant_message(std::string_view variant) {
    return std::string(UNKNOWN_P7B_SOLID_VARIANT_PREFIX) + std::string(variant);
}

BundleOptions init_bundle_options() { return BundleOptions{}; }

// Every accepted profile sets its own threshold, grouping and label; any other name throws, so no
// half-filled set is returned.
BundleOptions make_pack_folder_options(std::string_view profile) {
    BundleOptions options = init_bundle_options();
    options.selected_profile = std::string(profile);
    options.ablation = "pack_folder_" + std::string(profile);
    options.show_backend_mode = true;

    // Both names lead to the same options, and selected_profile then holds "auto_mixed_v1" instead
    // of the name that was asked for.
    if (profile == PROFILE_AUTO_MIXED || profile == PROFILE_AUTO) {
        options.small_file_threshold = AUTO_MIXED_THRESHOLD;
        options.grouping = GROUPING_EXTENSION_GLOBAL;
        options.ablation = "P9_auto_mixed_v1";
        options.selected_profile = std::string(AUTO_MIXED_SELECTED_PROFILE);
        options.auto_mixed_mode = true;
    } else if (profile == PROFILE_P7B_SOLID) {
        options.small_file_threshold = 32768;
        options.grouping = GROUPING_EXTENSION_GLOBAL;
        options.ablation = "pack_folder_p7b_solid";
    } else if (profile == PROFILE_SMALL_FILES) {
        options.small_file_threshold = SMALL_FILE_THRESHOLD;
        options.grouping = GROUPING_FOLDER_EXT_PATHHASH;
        options.ablation = "pack_folder_small_files";
    } else if (profile == PROFILE_STORE) {
        options.small_file_threshold = 0;
        options.grouping = GROUPING_FOLDER_EXT_PATHHASH;
        options.ablation = "pack_folder_store";
        options.store_forced = true;
    } else if (profile == PROFILE_GENERIC) {
        // Threshold and grouping equal those of the store profile; what sets this one apart,
        // besides its names, is that store_forced keeps its default.
        options.small_file_threshold = 0;
        options.grouping = GROUPING_FOLDER_EXT_PATHHASH;
        options.ablation = "pack_folder_generic_p7b_payload_fallback";
    } else {
        fail(unsupported_profile_message(profile));
    }
    return options;
}

// Each known name changes a single field, so a run differs from the defaults in that field, the
// threshold and the label. An unknown name yields the defaults with that threshold and label.
BundleOptions p7b_ablation_options(std::string_view ablation, std::uint64_t threshold) {
    BundleOptions options = init_bundle_options();
    options.small_file_threshold = threshold;
    options.ablation = std::string(ablation);

    if (ablation == "no_path_string_table") {
        options.path_string_table = false;
    } else if (ablation == "no_extension_grouping") {
        options.grouping = GROUPING_FOLDER_ONLY;
    } else if (ablation == "no_folder_grouping") {
        options.grouping = GROUPING_EXTENSION_GLOBAL;
    } else if (ablation == "store_bundle_only") {
        options.store_forced = true;
    } else if (ablation == "lz_range_bundle") {
        options.lz_range_forced = true;
    } else if (ablation == "raw_offset_table") {
        options.raw64_offsets = true;
    } else if (ablation == "varint_offset_table") {
        options.raw64_offsets = false;
    }
    return options;
}

// The dataset name matters only to P7B_solid_by_extension; the other variants have fixed
// thresholds.
BundleOptions p7b_solid_variant_options(std::string_view dataset_name, std::string_view variant) {
    BundleOptions options = init_bundle_options();
    options.ablation = std::string(variant);

    if (variant == "P7B_current_full") {
        options.small_file_threshold = SMALL_FILE_THRESHOLD;
        options.grouping = GROUPING_FOLDER_EXT_PATHHASH;
    } else if (variant == "P7B_solid_by_extension") {
        // The first match wins and a match anywhere in the name counts: "mixed_icons" gets 32768,
        // not 8192, and a name with none of these words gets 16384.
        if (text_contains(dataset_name, "mixed") || text_contains(dataset_name, "project")) {
            options.small_file_threshold = 32768;
        } else if (text_contains(dataset_name, "icons") || text_contains(dataset_name, "wp")) {
            options.small_file_threshold = 8192;
        } else {
            options.small_file_threshold = 16384;
        }
        options.grouping = GROUPING_EXTENSION_GLOBAL;
    } else if (variant == "P7B_solid_by_folder") {
        options.small_file_threshold = 2048;
        options.grouping = GROUPING_FOLDER_ONLY;
    } else if (variant == "P7B_solid_global_text") {
        options.small_file_threshold = 32768;
        options.grouping = GROUPING_GLOBAL_BUNDLE;
        options.text_only_bundle = true;
    } else if (variant == "P7B_solid_guarded_mixed") {
        // The same threshold and grouping that P7B_solid_by_extension gives a "mixed" dataset, but
        // here for every dataset name.
        options.small_file_threshold = 32768;
        options.grouping = GROUPING_EXTENSION_GLOBAL;
    } else {
        fail(unknown_p7b_solid_variant_message(variant));
    }
    return options;
}

// Applies three layers in turn: the profile, then the partition, then the ordering. The profile
// must be valid even where the partition replaces its options, because it is resolved first.
BundleOptions p17b_variant_options(std::string_view partition, std::string_view ordering, std::string_view profile) {
    BundleOptions options = make_pack_folder_options(profile);
    options.ablation = "P17B_" + std::string(partition) + "_" + std::string(ordering);
    options.show_backend_mode = true;

    // Captures options by reference, so each call changes the set being built and overrides the
    // profile's grouping and threshold.
    auto text_partition = [&](std::string_view grouping, std::uint64_t threshold) {
        options.grouping = grouping;
        options.small_file_threshold = threshold;
        options.text_only_bundle = true;
    };
    if (partition == "fewer_larger_text_partitions") {
        text_partition(GROUPING_EXTENSION_GLOBAL, 65536);
    } else if (partition == "one_solid_per_text_family") {
        text_partition(GROUPING_GLOBAL_BUNDLE, 131072);
    } else if (partition == "per_extension_solid") {
        text_partition(GROUPING_EXTENSION_GLOBAL, 32768);
    } else if (partition == "per_folder_solid") {
        text_partition(GROUPING_FOLDER_ONLY, 32768);
    } else if (partition == "guarded_mixed_current") {
        // Replaces the whole set, so nothing of the given profile remains and the label becomes
        // "P9_auto_mixed_v1". The ordering below still applies on top.
        options = make_pack_folder_options(PROFILE_AUTO_MIXED);
    }

    if (ordering == "size_bucketed_text_order" || ordering == "extension_then_size_bucket") {
        // Only ever raises the threshold: 0 becomes 32768, while 131072 stays. The explicit type
        // is needed because the literal is an int and max wants both arguments alike.
        options.small_file_threshold = std::max<std::uint64_t>(options.small_file_threshold, 32768);
    } else if (ordering == "log_timestamp_like_order") {
        // Overrides the grouping chosen by the partition but keeps its other fields:
        // one_solid_per_text_family still has threshold 131072 and text_only_bundle set.
        options.grouping = GROUPING_FOLDER_ONLY;
    }
    return options;
}

}  // namespace vurn
