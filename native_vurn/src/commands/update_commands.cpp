// The edit commands: thin fronts over the update engine. Nothing is printed before the engine has
// replaced the archive, so a failed command prints no report line at all.
#include "commands/update_commands.hpp"

#include <cstdint>
#include <functional>
#include <sstream>
#include <string_view>
#include <utility>

#include "commands/update_engine.hpp"
#include "format/archive_paths.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "format/sha256.hpp"
#include "format/memory_refusal.hpp"
#include "format/update_list.hpp"
#include "platform/memory_tracker.hpp"
#include "platform/path_status.hpp"
#include "platform/process_info.hpp"
#include "platform/report_output.hpp"
#include "platform/report_text.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

// The six lines every edit command ends with, after its own.
void append_common_lines(std::ostringstream& report, const UpdateResult& result, VerifyMode mode,
                         std::string_view update_mode) {
    // The first two hashes come from the nested pack result, while the container hash and the
    // archive size come from the update result itself.
    report << "decoded_sha256=" << result.pack_result.decoded_sha256 << "\n"
           << "semantic_plan_hash=" << result.pack_result.semantic_plan_hash << "\n"
           << "container_bytes_hash=" << result.container_bytes_hash << "\n"
           << "archive_bytes=" << result.archive_bytes << "\n"
           << "verify_mode=" << verify_mode_name(mode) << "\n"
           << "update_mode=" << update_mode << "\n";
}

// It comes after the archive's rename, so a report that cannot be written says that the new
// archive stands.
void print_report(const std::ostringstream& report) {
    // The report is handed over as one finished string, and the message passed along is the one
    // for the case where the archive is already replaced.
    print_report_in_place(report.str(), MSG_NEW_ARCHIVE_REPORT_NOT_WRITTEN);
}

// The allocator counts the input as it is read, under the scope that names it; an input that
// alone passes the budget is refused before it is read whole (a file by its size, standard input
// a block at a time).
std::function<void(std::uint64_t)> input_memory_check() {
    // The budget is sampled once, when the check is made, so every later call compares against the
    // same limit. The lambda holds both numbers by value because it outlives this function.
    const std::uint64_t available = MemoryBudget::run().available();
    const std::uint64_t limit = memory_limit_for(available);
    return [available, limit](std::uint64_t held) {
        // An amount equal to the limit still passes. The message names the available memory, not
        // the limit derived from it.
        if (held > limit) fail(not_enough_memory_for_input_message(available));
    };
}

// The scope is opened before the check is built and ends on return, so only the reading falls
// under this name and not the archive update that follows.
Bytes read_input_within_budget(const fs::path& input) {
    const MemoryScope scope{std::string(READING_THIS_INPUT)};
    return read_input_bytes(input, input_memory_check());
}

}  // namespace

std::string not_enough_memory_for_input_message(std::uint64_t available_bytes) {
    return not_enough_memory_for(READING_THIS_INPUT, available_bytes);
}

// Here the scope covers parsing as well as reading, and the same check goes to both steps, so the
// parser can refuse entries that outgrow the limit even when the list text itself fitted. The text
// stays alive until the parser returns, since the parser works on a view of it.
std::vector<DatasetEntry> read_update_list(const fs::path& input) {
    const MemoryScope scope{std::string(READING_THIS_INPUT)};
    const std::function<void(std::uint64_t)> check = input_memory_check();
    const Bytes text = read_input_bytes(input, check);
    return parse_update_list(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), check);
}

void run_update_file(const UserPath& archive, const std::string& archive_path, const fs::path& input,
                     const BundleOptions& options, VerifyMode mode) {
    // Checked before the input is read, so a bad archive path fails without consuming a large file
    // or standard input.
    validate_archive_path(archive_path);
    Bytes bytes = read_input_within_budget(input);
    // Size and digest must be taken now: the bytes are moved into the upsert below, and afterwards
    // this variable no longer holds the input to report on.
    const std::uint64_t input_size = bytes.size();
    const std::string input_sha256 = sha256_hex_bytes(bytes);

    std::vector<DatasetEntry> upserts;
    upserts.push_back({archive_path, std::move(bytes)});
    // A single upsert runs through the same engine call as a whole list, so the two commands
    // differ only in how they gather entries and what they report.
    const UpdateResult result = apply_archive_upserts(archive, std::move(upserts), options, mode);

    std::ostringstream report;
    // With one entry submitted, existing_count tells whether the path was already in the archive:
    // 1 prints true, and 0 means the file was added.
    report << "update_file_ok=true\n"
           << "archive=" << report_path_text(archive) << "\n"
           << "path=" << escape_control_bytes(archive_path) << "\n"
           << "replaced_existing=" << (result.existing_count == 1 ? "true" : "false") << "\n"
           << "input_bytes=" << input_size << "\n"
           << "input_sha256=" << input_sha256 << "\n";
    append_common_lines(report, result, mode, UPDATE_MODE_FILE);
    print_report(report);
}

void run_update_files(const UserPath& archive, const fs::path& input, const BundleOptions& options, VerifyMode mode) {
    std::vector<DatasetEntry> upserts = read_update_list(input);
    // Counted before the list is moved into the engine. The report thus gives the number of
    // entries read from the list, while replaced_existing_count comes from the engine: five
    // entries of which two were present print 5 and 2.
    const std::size_t update_count = upserts.size();
    const UpdateResult result = apply_archive_upserts(archive, std::move(upserts), options, mode);

    std::ostringstream report;
    // The input_bytes line uses the engine's total, unlike run_update_file, which reports the size
    // it measured itself.
    report << "update_files_ok=true\n"
           << "archive=" << report_path_text(archive) << "\n"
           << "update_count=" << update_count << "\n"
           << "replaced_existing_count=" << result.existing_count << "\n"
           << "input_bytes=" << result.input_bytes << "\n";
    append_common_lines(report, result, mode, UPDATE_MODE_FILES);
    print_report(report);
}

void run_delete_file(const UserPath& archive, const std::string& archive_path, const BundleOptions& options,
                     VerifyMode mode) {
    validate_archive_path(archive_path);
    // The three lists are told apart by position: upserts, then deletions, then renames. Only the
    // middle one is filled here; the same braces one place over would mean a different edit.
    const UpdateResult result = apply_archive_update(archive, {}, {archive_path}, {}, options, mode);

    std::ostringstream report;
    // The count printed is the engine's own and is not assumed to be 1 because one path was given.
    report << "delete_file_ok=true\n"
           << "archive=" << report_path_text(archive) << "\n"
           << "path=" << escape_control_bytes(archive_path) << "\n"
           << "deleted_count=" << result.deleted_count << "\n";
    append_common_lines(report, result, mode, UPDATE_MODE_DELETE);
    print_report(report);
}

void run_rename_file(const UserPath& archive, const std::string& archive_path, const std::string& to_path,
                     const BundleOptions& options, VerifyMode mode) {
    validate_archive_path(archive_path);
    // Both names are checked before the engine starts, so a bad target name fails before any work
    // on the archive.
    validate_archive_path(to_path);
    // The rename travels as one pair, source first. Both members are built from plain strings, so
    // swapping them would compile and rename in the wrong direction.
    const UpdateResult result =
        apply_archive_update(archive, {}, {}, {FileRename{archive_path, to_path}}, options, mode);

    std::ostringstream report;
    report << "rename_file_ok=true\n"
           << "archive=" << report_path_text(archive) << "\n"
           << "from_path=" << escape_control_bytes(archive_path) << "\n"
           << "to_path=" << escape_control_bytes(to_path) << "\n"
           << "renamed_count=" << result.renamed_count << "\n";
    // Goes last, as in the other commands, so the shared lines follow the command's own; the mode
    // constant is what tells the commands apart in that shared block.
    append_common_lines(report, result, mode, UPDATE_MODE_RENAME);
    print_report(report);
}

}  // namespace vurn
