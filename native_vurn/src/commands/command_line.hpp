// The option set of one run of vurn-native and the option loop that fills it. Arguments are
// applied strictly in the order given; help and version requests stop the loop where they stand.
#pragma once

#include <bitset>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "commands/study_commands.hpp"
#include "format/text_fields.hpp"
#include "platform/file_io.hpp"
#include "platform/user_path.hpp"
#include "planner/bundle_options.hpp"
#include "vurn/manifest.hpp"

namespace vurn {

inline constexpr std::string_view MSG_UNKNOWN_ARGUMENT = "unknown argument: ";             // + argument
inline constexpr std::string_view MSG_UNSUPPORTED_VERIFY_MODE = "unsupported verify mode: ";  // + mode text

inline constexpr std::string_view DEFAULT_ORACLE_PLAN = "experiments/06_vurn_archive/raw/support_cut_plan.json";
inline constexpr std::string_view DEFAULT_SCHEDULE = "original";
inline constexpr std::string_view DEFAULT_MANIFEST_MODE = "json";
inline constexpr std::string_view DEFAULT_PROFILE = PROFILE_AUTO_MIXED;

// Manifest modes that also switch the bundle packer's experimental metadata writers on.
inline constexpr std::string_view MANIFEST_MODE_P9_V4 = "p9-v4-experimental";
inline constexpr std::string_view MANIFEST_MODE_P7B_V3 = "p7b-v3-experimental";
inline constexpr std::string_view MANIFEST_MODE_P9_V5 = "p9-v5-experimental";

struct CliOptions {
    // The archive path is the one name a writer may follow a link at (platform/user_path.hpp).
    UserPath archive;
    std::filesystem::path output;
    std::filesystem::path input;
    std::filesystem::path plan_report;
    std::filesystem::path perf_report;
    std::filesystem::path oracle_plan{std::string(DEFAULT_ORACLE_PLAN)};
    std::string variant{VARIANT_CHECKPOINTED};
    std::string schedule{DEFAULT_SCHEDULE};
    std::string manifest_mode{DEFAULT_MANIFEST_MODE};
    std::string profile{DEFAULT_PROFILE};
    std::string why_path;
    std::string path;
    std::string to_path;
    VerifyMode verify_mode = VerifyMode::Off;
    bool verify_mode_explicit = false;
    bool metadata_compaction = false;
    bool prefix_offset_metadata = false;

    // Command flags: once set they stay set.
    bool inspect = false;
    bool decode = false;
    bool pack = false;
    bool analyze_folder = false;
    bool pack_folder = false;
    bool list = false;
    bool extract = false;
    bool extract_file = false;
    bool update_file = false;
    bool update_files = false;
    bool delete_file = false;
    bool rename_file = false;
    bool verify_command = false;  // `--verify <archive>`
    bool families = false;
    bool explain_plan = false;
    bool self_test = false;
    bool hw_status = false;
    std::bitset<STUDY_COUNT> studies;  // by position in the study table
};

// A text that ends the option loop and is printed instead of running anything.
enum class HelpRequest { none, version, usage, help_verify, help_examples };

struct ParsedCommandLine {
    CliOptions options;
    HelpRequest help = HelpRequest::none;
};

// The arguments after the program name; the study flags are those of the table (at most
// STUDY_COUNT rows). Fails with the unknown-argument or verify-mode message; arguments after a
// help or version request are not looked at.
ParsedCommandLine parse_command_line(std::span<const std::string> arguments, StudyTable studies);

// The mode named after "--verify=" (exact and case-sensitive; "safe" is full-no-write).
VerifyMode parse_verify_mode(std::string_view text);

// What --pack-folder and the update commands use: the mode given, else full-no-write.
VerifyMode effective_verify_mode(const CliOptions& options);

std::string unknown_argument_message(std::string_view argument);
std::string unsupported_verify_mode_message(std::string_view text);

}  // namespace vurn
