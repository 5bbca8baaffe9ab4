// The actions of the command line: one is chosen by a fixed precedence from the parsed options,
// its requirements are checked, the services that do the work are called, and the report lines
// the command line owns are printed only after all of the action's work has succeeded.
#pragma once

#include <filesystem>
#include <string>
#include <exception>
#include <string_view>

#include "commands/command_line.hpp"
#include "format/text_fields.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"

namespace vurn {

inline constexpr std::string_view MSG_UNSUPPORTED_VARIANT = "unsupported variant: ";  // + variant
inline constexpr std::string_view MSG_PHASE_REQUIRES_INPUT = "phase command requires --input";
inline constexpr std::string_view MSG_ANALYZE_REQUIRES_DIRECTORY = "--analyze-folder requires a directory";
inline constexpr std::string_view MSG_PACK_FOLDER_REQUIRES_DIRECTORY = "--pack-folder requires a directory";
inline constexpr std::string_view MSG_PACK_FOLDER_REQUIRES_ARCHIVE = "--pack-folder requires --archive";
// A pack whose plan report would go beside a name of one of the program's own descriptors
// (/dev/stdout, /dev/fd/N), where no report belongs; + the archive path.
inline constexpr std::string_view MSG_PLAN_REPORT_REQUIRES_ARCHIVE_FILE =
    "a pack that writes a plan report requires an archive file name, not one of the program's own descriptors "
    "(name an archive file, or use a profile that writes no plan report, such as --profile store, without "
    "--explain-plan): ";
// The same for an archive path that leads to a FIFO or device (written through, so its folder, such
// as /dev, is no place for the report); + the path.
inline constexpr std::string_view MSG_PLAN_REPORT_REQUIRES_REGULAR_ARCHIVE =
    "a pack that writes a plan report requires an archive file name, not a FIFO or device (name an archive "
    "file, or use a profile that writes no plan report, such as --profile store, without --explain-plan): ";
inline constexpr std::string_view MSG_PACK_REQUIRES_INPUT = "--pack requires --input";
inline constexpr std::string_view MSG_PACK_REQUIRES_ARCHIVE = "--pack requires --archive";
inline constexpr std::string_view MSG_UPDATE_FILE_REQUIRES_ARCHIVE = "--update-file requires an archive";
inline constexpr std::string_view MSG_UPDATE_FILE_REQUIRES_PATH = "--update-file requires --path";
inline constexpr std::string_view MSG_UPDATE_FILE_REQUIRES_INPUT = "--update-file requires --input <file_or_->";
inline constexpr std::string_view MSG_UPDATE_FILES_REQUIRES_ARCHIVE = "--update-files requires an archive";
inline constexpr std::string_view MSG_UPDATE_FILES_REQUIRES_INPUT = "--update-files requires --input <json_or_->";
inline constexpr std::string_view MSG_DELETE_FILE_REQUIRES_ARCHIVE = "--delete-file requires an archive";
inline constexpr std::string_view MSG_DELETE_FILE_REQUIRES_PATH = "--delete-file requires --path";
inline constexpr std::string_view MSG_RENAME_FILE_REQUIRES_ARCHIVE = "--rename-file requires an archive";
inline constexpr std::string_view MSG_RENAME_FILE_REQUIRES_PATH = "--rename-file requires --path";
inline constexpr std::string_view MSG_RENAME_FILE_REQUIRES_TO = "--rename-file requires --to <new_path>";
inline constexpr std::string_view MSG_EXTRACT_REQUIRES_OUTPUT = "--extract requires --output";
inline constexpr std::string_view MSG_EXTRACT_FILE_REQUIRES_PATH = "--extract-file requires --path";
inline constexpr std::string_view MSG_EXTRACT_FILE_REQUIRES_OUTPUT = "--extract-file requires --output";
inline constexpr std::string_view MSG_DECODE_REQUIRES_OUTPUT = "--decode requires --output";
inline constexpr std::string_view MSG_PACK_FOLDER_NO_WRITE_VERIFY_FAILED =
    "pack-folder full-no-write verification failed";
// The packer's own writing restore came back with another digest than the one it packed.
inline constexpr std::string_view MSG_PACK_FOLDER_FULL_VERIFY_FAILED = "pack-folder full verification failed";
inline constexpr std::string_view MSG_SHA256_SELF_TEST_FAILED = "sha256 self-test failed";
inline constexpr std::string_view MSG_RLE_SELF_TEST_FAILED = "rle self-test failed";

inline constexpr std::string_view DEFAULT_STUDY_OUTPUT = "experiments/06_vurn_archive/raw/native_vurn";
inline constexpr std::string_view PACK_FOLDER_NO_WRITE_TARGET = "pack_folder_verify_no_write";

// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
inline constexpr std::string_view SHA256_ABC_DIGEST =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string unsupported_variant_message(std::string_view variant);

enum class CommandOutcome { completed, usage_fallback };

// What a run past its memory budget names when no narrower scope does.
inline constexpr std::string_view EDITING_THIS_ARCHIVE = "editing this archive";
inline constexpr std::string_view RESTORING_THIS_ARCHIVE = "restoring this archive";
inline constexpr std::string_view VERIFYING_THIS_ARCHIVE = "verifying this archive";

// Runs the one action the options select; requested studies run from the table the options
// were parsed with. When no action applies nothing is done and the caller prints the usage text
// (exit code 1).
CommandOutcome dispatch_command(const CliOptions& options, StudyTable studies);

// The top-level failure path: the failure line on standard error; returns the exit code, which the
// failure's own words decide (exit_code_for_error).
int report_failure(const std::exception& failure);
// As above for a message that is all the program's own words.
int report_failure(std::string_view message);
// "error=" + the message escaped as a report prints free text (`escape_control_bytes`: control
// characters and backslashes as \x and two hex digits) + a line feed: always exactly one line, and
// nothing in it that steers a terminal. The program's own words hold neither, so only the detail a
// message carries (a path, an argument, a library's text quoting one) can change.
std::string failure_line(std::string_view message);

// Start-up, before any archive is read: a mapped archive that shrinks while it is read ends the
// run with the failure line of archive_changed_message(path) and the exit code of its own words,
// instead of dying from SIGBUS.
void install_archive_fault_report();

// The last step before the program exits with `exit_code`: flushes standard output. When a run
// that succeeded (exit code 0) could not write all of it (a full disk, a closed pipe), the run
// fails with "cannot write file: -" instead; otherwise `exit_code` is returned (a failed run has
// already said why it failed).
int finish_standard_output(int exit_code);

// The check after a pack-folder pack. Full-no-write reads the archive back and restores it without
// writing (anchored at output/pack_folder_verify_no_write); full requires the packer's own writing
// restore to have matched; off and checksums-only check nothing more. Fails when the restored
// digest is not the packed one.
void verify_packed_folder(VerifyMode mode, const ArchiveDestination& archive, const PackResult& result,
                          const std::filesystem::path& output);

// The two self-test checks (SHA-256 of "abc", a small RLE decode), without printing.
void run_self_test_checks();

// The bundle options of --pack-folder and the update commands: the profile's options with the
// two experimental metadata switches taken from the manifest mode and the flags.
BundleOptions command_bundle_options(const CliOptions& options);

}  // namespace vurn
