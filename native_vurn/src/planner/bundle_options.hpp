// Bundle options: the one record that shapes every bundle pack (eligibility, grouping, stream
// encoding, manifest version, plan-text labels), and the option sets of every pack-folder
// profile and study variant.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vurn {

// Whether text holds part anywhere.
inline bool text_contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Inclusive outside auto-mixed mode: routing tests size <= threshold, so a file of 4096 bytes may
// join a bundle and one of 4097 gets a stream of its own.
inline constexpr std::uint64_t SMALL_FILE_THRESHOLD = 4096;
// auto_mixed_plan_of_pack hands this constant to the plan builder, not the threshold the pack ran
// with, so the report fits only packs routed with this value.
inline constexpr std::uint64_t AUTO_MIXED_THRESHOLD = 32768;

// Also the fallback: bundle_group_key compares against the other three names and treats any other
// text as this grouping, without an error.
inline constexpr std::string_view GROUPING_FOLDER_EXT_PATHHASH = "folder_ext_pathhash";
inline constexpr std::string_view GROUPING_EXTENSION_GLOBAL = "extension_global";
// Such a bundle can mix extensions; its stream record carries only the first member's.
inline constexpr std::string_view GROUPING_FOLDER_ONLY = "folder_only";
inline constexpr std::string_view GROUPING_GLOBAL_BUNDLE = "global_bundle";
inline constexpr std::array<std::string_view, 4> BUNDLE_GROUPINGS = {
    GROUPING_FOLDER_EXT_PATHHASH, GROUPING_EXTENSION_GLOBAL, GROUPING_FOLDER_ONLY, GROUPING_GLOBAL_BUNDLE};

// The pack-folder profiles; "auto" is another name of "auto-mixed".
inline constexpr std::string_view PROFILE_AUTO_MIXED = "auto-mixed";
inline constexpr std::string_view PROFILE_AUTO = "auto";
inline constexpr std::string_view PROFILE_P7B_SOLID = "p7b-solid";
inline constexpr std::string_view PROFILE_SMALL_FILES = "small-files";
inline constexpr std::string_view PROFILE_STORE = "store";
inline constexpr std::string_view PROFILE_GENERIC = "generic";
inline constexpr std::array<std::string_view, 6> PACK_FOLDER_PROFILES = {
    PROFILE_AUTO_MIXED, PROFILE_AUTO, PROFILE_P7B_SOLID, PROFILE_SMALL_FILES, PROFILE_STORE, PROFILE_GENERIC};

inline constexpr std::array<std::string_view, 8> P7B_ABLATIONS = {
    "P7B_full",         "no_path_string_table", "no_extension_grouping", "no_folder_grouping",
    "store_bundle_only", "lz_range_bundle",     "raw_offset_table",      "varint_offset_table"};

inline constexpr std::array<std::string_view, 5> P7B_SOLID_VARIANTS = {
    "P7B_current_full", "P7B_solid_by_extension", "P7B_solid_by_folder", "P7B_solid_global_text",
    "P7B_solid_guarded_mixed"};

inline constexpr std::array<std::string_view, 6> P17B_PARTITIONS = {
    "current_partitions",  "fewer_larger_text_partitions", "one_solid_per_text_family",
    "per_extension_solid", "per_folder_solid",             "guarded_mixed_current"};

inline constexpr std::array<std::string_view, 6> P17B_ORDERINGS = {
    "current_canonical",        "extension_global",          "tar_like_path_order",
    "size_bucketed_text_order", "extension_then_size_bucket", "log_timestamp_like_order"};

// The packer reads these fields while routing, grouping and encoding, so a changed value can
// change the archive bytes for the same input.
struct BundleOptions {
    std::uint64_t small_file_threshold = SMALL_FILE_THRESHOLD;
    std::string grouping = std::string(GROUPING_FOLDER_EXT_PATHHASH);
    std::string ablation = "P7B_full";
    std::string selected_profile = std::string(PROFILE_SMALL_FILES);
    bool path_string_table = true;
    // Guarded files are stored even when this is false; they are never bundled, so the override
    // touches only their own streams.
    bool store_forced = false;
    // Has no effect on guarded files: encode_stream clears it for them.
    bool lz_range_forced = false;
    bool raw64_offsets = false;
    // Files that are not text-like lose bundle eligibility but are still packed, each in its own
    // stream.
    bool text_only_bundle = false;
    bool show_backend_mode = false;
    // Routes come from choose_auto_mixed_family, and each group key starts with the route, so
    // files of different routes never share a bundle. The pack result then also keeps the routed
    // files for the plan report.
    bool auto_mixed_mode = false;
    bool metadata_compaction = false;
    bool prefix_offset_metadata = false;
    bool payload_preconditioners = false;

    // Compares every field, so a field added later takes part without a change here.
    bool operator==(const BundleOptions&) const = default;
};

inline constexpr std::string_view UNSUPPORTED_PROFILE_PREFIX = "unsupported pack-folder profile: ";
inline constexpr std::string_view UNKNOWN_P7B_SOLID_VARIANT_PREFIX = "unknown P7B-solid variant: ";
std::string unsupported_profile_message(std::string_view profile);
std::string unknown_p7b_solid_variant_message(std::string_view variant);

BundleOptions init_bundle_options();
BundleOptions make_pack_folder_options(std::string_view profile);
BundleOptions p7b_ablation_options(std::string_view ablation, std::uint64_t threshold);
BundleOptions p7b_solid_variant_options(std::string_view dataset_name, std::string_view variant);
BundleOptions p17b_variant_options(std::string_view partition, std::string_view ordering, std::string_view profile);

}  // namespace vurn
