// Action precedence and the archive commands whose report the command line prints itself;
// every other command and every study is one call into its own unit.
#include "commands/command_dispatch.hpp"

#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <system_error>
#include <vector>

#include "commands/exit_codes.hpp"
#include "commands/inspect_reports.hpp"
#include "commands/study_commands.hpp"
#include "commands/timing_reports.hpp"
#include "commands/update_commands.hpp"
#include "commands/verify_commands.hpp"
#include "commands/why_report.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_paths.hpp"
#include "format/container.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "format/payload_methods.hpp"
#include "format/sha256.hpp"
#include "planner/auto_mixed_plan.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"
#include "planner/greedy_packer.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "platform/mapped_file.hpp"
#include "platform/memory_budget.hpp"
#include "platform/path_status.hpp"
#include "platform/memory_tracker.hpp"
#include "platform/report_output.hpp"
#include "platform/report_text.hpp"
#include "platform/safe_paths.hpp"
#include "platform/build_profile.hpp"

namespace vurn {
namespace {

// A failure for want of memory that did not come from the budget's own refusal: std::bad_alloc
// from elsewhere, or a thread the system could not start.
bool is_unnamed_memory_failure(const std::exception& failure) {
    if (dynamic_cast<const MemoryLimitExceeded*>(&failure) != nullptr) return false;
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) return true;
    if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
        return system->code() == std::errc::resource_unavailable_try_again ||
               system->code() == std::errc::not_enough_memory;
    }
    return false;
}

void put_text(PendingFile& file, std::string_view text) {
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    file.write_whole(ByteSpans(&bytes, 1));
}

void require(bool condition, std::string_view message) {
    if (!condition) fail(std::string(message));
}

void run_hw_status() {
    std::cout << "vurn_native_ok=true\n"
              << "cpp_standard=" << __cplusplus << "\n"
              << "avx2_build=" << avx2_build_text() << "\n";
}

bool study_requested(const CliOptions& options, std::size_t i) {
    return i < options.studies.size() && options.studies.test(i);
}

// Every requested study once, in table order; the first failure ends the run.
void run_studies(const CliOptions& options, StudyTable studies) {
    bool output_only_requested = false;
    for (std::size_t i = 0; i < studies.size(); ++i)
        if (study_requested(options, i) && !studies[i].takes_input) output_only_requested = true;
    require(!options.input.empty() || output_only_requested, MSG_PHASE_REQUIRES_INPUT);

    StudyArguments arguments;
    arguments.input = options.input;
    arguments.output = options.output.empty() ? std::filesystem::path(DEFAULT_STUDY_OUTPUT) : options.output;
    arguments.oracle_plan = options.oracle_plan;
    // The output folder is judged by the rules before any study writes or removes a file in it.
    make_output_folder(arguments.output);
    for (std::size_t i = 0; i < studies.size(); ++i)
        if (study_requested(options, i)) run_study(studies[i], arguments);
}

void run_analyze_folder(const CliOptions& options) {
    require(!options.input.empty(), MSG_ANALYZE_REQUIRES_DIRECTORY);
    const std::filesystem::path output =
        options.output.empty() ? std::filesystem::path(DEFAULT_STUDY_OUTPUT) : options.output;
    const std::filesystem::path plan_report =
        options.plan_report.empty() ? output / AUTO_MIXED_PLAN_DEFAULT_REPORT_NAME : options.plan_report;
    write_auto_mixed_plan_outputs(options.input, plan_report, output, DEFAULT_SCHEDULE);
    std::cout << "analyze_folder_ok=true\n"
              << "plan_report=" << report_path_text(plan_report) << "\n"
              << "summary=" << report_path_text(output / AUTO_MIXED_PLAN_SUMMARY_NAME) << "\n"
              << "matrix=" << report_path_text(output / AUTO_MIXED_PLAN_MATRIX_NAME) << "\n";
}

// The reports a folder's pack writes beside its archive, each held until the archive is placed.
struct PackFolderReports {
    std::vector<std::unique_ptr<PendingFile>> files;
    PendingFile* perf = nullptr;
    std::vector<PendingFile*> plan;
};

// Every name the pack writes is refused here, if at all, before the folder is read.
void check_pack_folder_names(const CliOptions& options, bool with_plan_report, const std::filesystem::path& plan_path,
                             const std::filesystem::path& output) {
    // The plan report goes beside the archive: never beside /dev/stdout or /dev/fd/N, into /dev or
    // the kernel's list of descriptors. Refused before the folder is read.
    if (with_plan_report && names_own_descriptor(options.archive.native()))
        fail(MSG_PLAN_REPORT_REQUIRES_ARCHIVE_FILE, options.archive.string());
    // Nor beside a FIFO or device (/dev/null): looked at here so that a FIFO is refused before
    // it is waited on; what the archive's file finally is, is judged where it is held, below.
    if (with_plan_report && fifo_or_device_at(options.archive))
        fail(MSG_PLAN_REPORT_REQUIRES_REGULAR_ARCHIVE, options.archive.string());
    // An archive name too long to carry the plan's suffix: refused before the archive is written,
    // so the command never leaves an archive without the report it promised.
    if (with_plan_report && !name_fits(plan_path)) fail_write(plan_path);

    // Every name the pack writes is checked before the first folder is made for any of them.
    require_path_fits(options.archive);
    if (!options.perf_report.empty()) require_path_fits(options.perf_report);
    if (with_plan_report) {
        for (const std::filesystem::path& path : auto_mixed_plan_output_paths(plan_path, output)) require_path_fits(path);
    }
}

PackFolderReports hold_pack_folder_reports(const CliOptions& options, bool with_plan_report,
                                           const std::filesystem::path& plan_path, const std::filesystem::path& output) {
    PackFolderReports reports;
    const auto side_file = [&](const std::filesystem::path& path) -> PendingFile& {
        reports.files.push_back(std::make_unique<PendingFile>(path));
        return *reports.files.back();
    };
    if (!options.perf_report.empty()) reports.perf = &side_file(options.perf_report);
    if (with_plan_report) {
        for (const std::filesystem::path& path : auto_mixed_plan_output_paths(plan_path, output))
            reports.plan.push_back(&side_file(path));
    }
    return reports;
}

void write_pack_folder_reports(PackFolderReports& reports, const CliOptions& options,
                               const BundleOptions& bundle_options, const PackResult& result, const PackTiming& timing,
                               bool with_plan_report, const std::filesystem::path& plan_path,
                               const std::filesystem::path& output) {
    if (reports.perf) put_text(*reports.perf, pack_perf_report_text(options.archive, result, timing));
    if (with_plan_report) {
        const AutoMixedPlan plan = bundle_options.auto_mixed_mode && bundle_options.small_file_threshold == AUTO_MIXED_THRESHOLD
                                       ? auto_mixed_plan_of_pack(result)
                                       : build_auto_mixed_plan(options.input, DEFAULT_SCHEDULE, AUTO_MIXED_THRESHOLD);
        const std::vector<AutoMixedPlanOutput> texts =
            auto_mixed_plan_outputs(plan, options.input, plan_path, output, DEFAULT_SCHEDULE);
        for (std::size_t i = 0; i < texts.size(); ++i) put_text(*reports.plan[i], texts[i].text);
    }
}

// Each report keeps what it replaced until the archive is placed: a failure before that puts
// every one back as it was.
void place_pack_folder_outputs(PendingFile& archive_file, PackFolderReports& reports) {
    std::vector<PendingFile*> placed;
    for (const auto& file : reports.files) {
        file->put_in_place_until_commit();
        placed.push_back(file.get());
    }
    archive_file.commit_in_place(placed);
}

void print_pack_folder_report(const CliOptions& options, const PackResult& result) {
    std::ostringstream report;
    report << "pack_folder_ok=true\n"
           << "archive=" << report_path_text(options.archive) << "\n"
           << "profile=" << options.profile << "\n"
           << "decoded_sha256=" << result.decoded_sha256 << "\n"
           << "semantic_plan_hash=" << result.semantic_plan_hash << "\n"
           << "archive_bytes=" << result.archive_bytes << "\n"
           << "payload_bytes=" << result.payload_bytes << "\n"
           << "manifest_bytes=" << result.manifest_bytes << "\n";
    print_report_in_place(report.str(), MSG_NEW_ARCHIVE_REPORT_NOT_WRITTEN);
}

void run_pack_folder(const CliOptions& options) {
    require(!options.input.empty(), MSG_PACK_FOLDER_REQUIRES_DIRECTORY);
    require(!options.archive.empty(), MSG_PACK_FOLDER_REQUIRES_ARCHIVE);
    const std::filesystem::path output = !options.output.empty()             ? options.output
                                         : options.archive.path().has_parent_path() ? options.archive.path().parent_path()
                                                                             : std::filesystem::path(".");
    const VerifyMode mode = effective_verify_mode(options);
    const BundleOptions bundle_options = command_bundle_options(options);

    const bool with_plan_report =
        options.explain_plan || options.profile == DEFAULT_PROFILE || options.profile == PROFILE_AUTO;
    const std::filesystem::path plan_path(options.archive.native() + std::string(AUTO_MIXED_PLAN_REPORT_SUFFIX));
    check_pack_folder_names(options, with_plan_report, plan_path, output);
    const bool with_perf_report = !options.perf_report.empty();
    PackTiming timing = init_pack_timing();
    // Every file the pack writes is resolved, judged by the shared-folder rules and made before the
    // folder is read: a refusal, or a file that cannot be made, fails the pack while everything is
    // as it was. The archive is checked where it is held; once the check passed, the reports that
    // describe it take their places first and the archive's rename is the last change, so a pack
    // that fails before it leaves the old archive.
    PendingFile archive_file(options.archive, mode == VerifyMode::Off ? PendingFile::WriteThrough::allowed
                                                     : PendingFile::WriteThrough::refused);
    if (with_plan_report && archive_file.direct())
        fail(MSG_PLAN_REPORT_REQUIRES_REGULAR_ARCHIVE, options.archive.string());
    PackFolderReports reports = hold_pack_folder_reports(options, with_plan_report, plan_path, output);

    const ArchiveDestination destination(options.archive, archive_file);
    const PackResult result = pack_p7b_archive_scheduled(options.input, destination, bundle_options, options.schedule,
                                                         mode == VerifyMode::Full, with_perf_report ? &timing : nullptr);
    verify_packed_folder(mode, destination, result, output);

    write_pack_folder_reports(reports, options, bundle_options, result, timing, with_plan_report, plan_path, output);
    place_pack_folder_outputs(archive_file, reports);
    // An archive written to standard output takes the place of the report there.
    if (archive_file.writes_standard_output()) return;
    print_pack_folder_report(options, result);
}

void run_pack(const CliOptions& options) {
    require(!options.input.empty(), MSG_PACK_REQUIRES_INPUT);
    require(!options.archive.empty(), MSG_PACK_REQUIRES_ARCHIVE);
    require_path_fits(options.archive);
    // The archive is held until its check passed, then put in place, after the phase-2A reports
    // that describe it: its rename is the run's last change.
    if (options.variant == VARIANT_CHECKPOINTED) {
        PendingFile archive_file(options.archive, options.verify_mode == VerifyMode::Off ? PendingFile::WriteThrough::allowed
                                                                        : PendingFile::WriteThrough::refused);
        const CheckpointedPackResult result =
            pack_checkpointed_with_oracle_plan(options.input, ArchiveDestination(options.archive, archive_file),
                                               options.oracle_plan, options.manifest_mode, options.verify_mode, false,
                                               false);
        // A report that cannot be made or placed is skipped; those placed are taken back when the
        // archive is not. Beside a name of one of the program's own descriptors (/dev/stdout), or
        // a FIFO or device the archive is written through (/dev/null), no report belongs: there
        // are none.
        std::vector<std::unique_ptr<PendingFile>> report_files;
        std::vector<PendingFile*> reports;
        const bool with_reports = !names_own_descriptor(options.archive.native()) && !archive_file.direct();
        for (const Phase2aReport& report :
             with_reports ? phase2a_reports(options.archive.path().parent_path(), result) : std::vector<Phase2aReport>()) {
            try {
                auto file = std::make_unique<PendingFile>(report.path);
                put_text(*file, report.text);
                file->put_in_place_until_commit();
                reports.push_back(file.get());
                report_files.push_back(std::move(file));
            } catch (const VurnError&) {
            }
        }
        archive_file.commit_in_place(reports);
        if (!archive_file.writes_standard_output())
            print_report_in_place(oracle_pack_report_lines(result, options.verify_mode),
                                  MSG_NEW_ARCHIVE_REPORT_NOT_WRITTEN);
        return;
    }
    if (options.variant == VARIANT_GREEDY) {
        const bool restore = options.verify_mode == VerifyMode::Full;
        PendingFile archive_file(options.archive, restore ? PendingFile::WriteThrough::refused : PendingFile::WriteThrough::allowed);
        const GreedyPackResult result = pack_greedy_event_local(
            options.input, ArchiveDestination(options.archive, archive_file), options.schedule, restore);
        archive_file.commit_in_place();
        if (archive_file.writes_standard_output()) return;
        std::ostringstream report;
        report << "pack_ok=true\n"
               << "archive=" << report_path_text(result.archive_path) << "\n"
               << "decoded_sha256=" << result.decoded_sha256 << "\n"
               << "semantic_plan_hash=" << result.semantic_plan_hash << "\n"
               << "container_bytes_hash=" << result.container_bytes_hash << "\n"
               << "payload_bytes=" << result.payload_bytes << "\n"
               << "manifest_bytes=" << result.manifest_bytes << "\n";
        print_report_in_place(report.str(), MSG_NEW_ARCHIVE_REPORT_NOT_WRITTEN);
        return;
    }
    fail(unsupported_variant_message(options.variant));
}

void update_file_command(const CliOptions& options) {
    require(!options.archive.empty(), MSG_UPDATE_FILE_REQUIRES_ARCHIVE);
    require(!options.path.empty(), MSG_UPDATE_FILE_REQUIRES_PATH);
    require(!options.input.empty(), MSG_UPDATE_FILE_REQUIRES_INPUT);
    refuse_control_bytes(options.path);
    run_update_file(options.archive, options.path, options.input, command_bundle_options(options),
                             effective_verify_mode(options));
}

void update_files_command(const CliOptions& options) {
    require(!options.archive.empty(), MSG_UPDATE_FILES_REQUIRES_ARCHIVE);
    require(!options.input.empty(), MSG_UPDATE_FILES_REQUIRES_INPUT);
    run_update_files(options.archive, options.input, command_bundle_options(options),
                              effective_verify_mode(options));
}

void delete_file_command(const CliOptions& options) {
    require(!options.archive.empty(), MSG_DELETE_FILE_REQUIRES_ARCHIVE);
    require(!options.path.empty(), MSG_DELETE_FILE_REQUIRES_PATH);
    refuse_control_bytes(options.path);
    run_delete_file(options.archive, options.path, command_bundle_options(options),
                             effective_verify_mode(options));
}

void rename_file_command(const CliOptions& options) {
    require(!options.archive.empty(), MSG_RENAME_FILE_REQUIRES_ARCHIVE);
    require(!options.path.empty(), MSG_RENAME_FILE_REQUIRES_PATH);
    require(!options.to_path.empty(), MSG_RENAME_FILE_REQUIRES_TO);
    refuse_control_bytes(options.path);
    refuse_control_bytes(options.to_path);
    run_rename_file(options.archive, options.path, options.to_path, command_bundle_options(options),
                             effective_verify_mode(options));
}

void run_verify_archive(const CliOptions& options) {
    if (options.verify_mode == VerifyMode::FullNoWrite)
        run_verify_no_write(options.archive);
    else
        run_verify_full(options.archive);
}

// Reads, validates and restores with writes; every check passes before the first file is written.
LoadedArchive restore_archive(const CliOptions& options, std::string& decoded) {
    LoadedArchive archive = read_archive_timed(options.archive, nullptr, ManifestForm::bundle_tables);
    decoded = decode_loaded_archive(archive, options.output);
    return archive;
}

void run_extract(const CliOptions& options) {
    require(!options.output.empty(), MSG_EXTRACT_REQUIRES_OUTPUT);
    std::string decoded;
    const LoadedArchive archive = restore_archive(options, decoded);
    std::ostringstream report;
    report << "extract_ok=true\n"
           << "output=" << report_path_text(options.output) << "\n"
           << "decoded_sha256=" << decoded << "\n"
           << "compression_plan_hash=" << archive.compression_plan_hash << "\n";
    print_report_in_place(report.str(), MSG_RESTORED_FILES_REPORT_NOT_WRITTEN);
}

void run_extract_file(const CliOptions& options) {
    require(!options.path.empty(), MSG_EXTRACT_FILE_REQUIRES_PATH);
    require(!options.output.empty(), MSG_EXTRACT_FILE_REQUIRES_OUTPUT);
    refuse_control_bytes(options.path);
    extract_file_command(options.archive, options.path, options.output);
}

void inspect_command(const CliOptions& options) {
    if (options.families) {
        run_inspect_families(options.archive, std::cout);
    } else if (!options.why_path.empty()) {
        refuse_control_bytes(options.why_path);
        run_inspect_why(options.archive, options.why_path, std::cout);
    } else {
        run_inspect(options.archive, std::cout);
    }
}

void run_decode(const CliOptions& options) {
    require(!options.output.empty(), MSG_DECODE_REQUIRES_OUTPUT);
    std::string decoded;
    const LoadedArchive archive = restore_archive(options, decoded);
    std::ostringstream report;
    report << "decode_ok=true\n"
           << "verify_mode=" << verify_mode_name(options.verify_mode) << "\n"
           << "decoded_sha256=" << decoded << "\n"
           << "compression_plan_hash=" << archive.compression_plan_hash << "\n";
    print_report_in_place(report.str(), MSG_RESTORED_FILES_REPORT_NOT_WRITTEN);
}

}  // namespace

std::string unsupported_variant_message(std::string_view variant) {
    return std::string(MSG_UNSUPPORTED_VARIANT) + std::string(variant);
}

BundleOptions command_bundle_options(const CliOptions& options) {
    BundleOptions bundle_options = make_pack_folder_options(options.profile);
    bundle_options.metadata_compaction = options.metadata_compaction ||
                                         options.manifest_mode == MANIFEST_MODE_P9_V4 ||
                                         options.manifest_mode == MANIFEST_MODE_P7B_V3;
    bundle_options.prefix_offset_metadata =
        options.prefix_offset_metadata || options.manifest_mode == MANIFEST_MODE_P9_V5;
    return bundle_options;
}

void verify_packed_folder(VerifyMode mode, const ArchiveDestination& destination, const PackResult& result,
                          const std::filesystem::path& output) {
    if (mode == VerifyMode::FullNoWrite) {
        const LoadedArchive archive =
            read_written_archive(destination, destination.path, nullptr, ManifestForm::bundle_tables);
        const std::string decoded = verify_decoded_no_write(archive, output / PACK_FOLDER_NO_WRITE_TARGET);
        require(decoded == result.decoded_sha256, MSG_PACK_FOLDER_NO_WRITE_VERIFY_FAILED);
    } else if (mode == VerifyMode::Full) {
        // The packer reports a digest difference of its own restore as a flag, not as a failure;
        // a pack whose restore differs must not end in a success report.
        require(result.decoded_ok, MSG_PACK_FOLDER_FULL_VERIFY_FAILED);
    }
}

void run_self_test_checks() {
    require(sha256_hex_string("abc") == SHA256_ABC_DIGEST, MSG_SHA256_SELF_TEST_FAILED);
    const std::uint8_t pairs[] = {0x03, 0x78, 0x02, 0x79};
    const Bytes expected = {'x', 'x', 'x', 'y', 'y'};
    require(rle_decode(pairs) == expected, MSG_RLE_SELF_TEST_FAILED);
}

namespace {

// What a run past its memory budget was doing, when no narrower scope says more.
std::string_view memory_scope_of(const CliOptions& options) {
    if (options.pack_folder || options.pack) return PACKING_THIS_FOLDER;
    if (options.update_file || options.update_files || options.delete_file || options.rename_file)
        return EDITING_THIS_ARCHIVE;
    if (options.extract || options.extract_file || options.decode) return RESTORING_THIS_ARCHIVE;
    if (options.verify_command) return VERIFYING_THIS_ARCHIVE;
    return RUNNING_THIS_COMMAND;
}

// The work a command line names, or null when it names none (the usage text is then the answer).
std::function<void()> command_work(const CliOptions& options, StudyTable studies) {
    if (options.hw_status) return [] { run_hw_status(); };
    if (options.self_test)
        return [] {
            run_self_test_checks();
            std::cout << "self_test_ok=true\n";
        };
    if (options.studies.any()) return [&options, studies] { run_studies(options, studies); };
    if (options.analyze_folder) return [&options] { run_analyze_folder(options); };
    if (options.pack_folder) return [&options] { run_pack_folder(options); };
    if (options.pack) return [&options] { run_pack(options); };
    if (options.update_file) return [&options] { update_file_command(options); };
    if (options.update_files) return [&options] { update_files_command(options); };
    if (options.delete_file) return [&options] { delete_file_command(options); };
    if (options.rename_file) return [&options] { rename_file_command(options); };
    if (options.archive.empty()) return nullptr;
    if (options.list) return [&options] { run_list(options.archive, std::cout); };
    if (options.verify_command) return [&options] { run_verify_archive(options); };
    if (options.extract) return [&options] { run_extract(options); };
    if (options.extract_file) return [&options] { run_extract_file(options); };
    if (options.inspect) return [&options] { inspect_command(options); };
    if (options.decode) return [&options] { run_decode(options); };
    return nullptr;
}

}  // namespace

CommandOutcome dispatch_command(const CliOptions& options, StudyTable studies) {
    // A command line that names no work reads no setting: its answer is the usage text.
    const std::function<void()> work = command_work(options, studies);
    if (!work) return CommandOutcome::usage_fallback;
    // Sized before anything runs, so a VURN_MEMORY_AVAILABLE that is not a size is named first;
    // from here every allocation of the run is held to the budget.
    static_cast<void>(MemoryBudget::run().limit());
    const MemoryScope run_scope{std::string(memory_scope_of(options))};
    work();
    std::cout.flush();
    return CommandOutcome::completed;
}

int finish_standard_output(int exit_code) {
    std::cout.flush();
    // Both layers: the stream's own state, then the C stream under it, which keeps an error from
    // any earlier write and would otherwise lose it at exit.
    const bool written = !std::cout.fail() && std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (written || exit_code != 0) return exit_code;
    return report_failure(std::string(MSG_CANNOT_WRITE_FILE) + "-");
}

std::string failure_line(std::string_view message) {
    return "error=" + escape_control_bytes(message) + "\n";
}

int report_failure(const std::exception& failure) {
    // Memory the system would not give (an allocation, a thread's stack) is the budget's refusal
    // too, naming what was running, whichever layer met it.
    if (is_unnamed_memory_failure(failure)) {
        MemoryBudget& budget = MemoryBudget::run();
        return report_failure(MemoryLimitExceeded(last_memory_scope(), budget.limit(), budget.available()));
    }
    std::cout.flush();
    std::cerr << failure_line(failure.what());
    std::cerr.flush();
    return exit_code_for_error(failure);
}

int report_failure(std::string_view message) { return report_failure(VurnError(std::string(message))); }

namespace {

// Prepared when the archive is mapped: the handler that prints it may not build text.
MappedFaultReport archive_fault_report(const std::filesystem::path& archive_path) {
    const VurnError failure(MSG_ARCHIVE_CHANGED_WHILE_READING, archive_path.string());
    return {failure_line(failure.what()), exit_code_for_error(failure)};
}

}  // namespace

void install_archive_fault_report() { install_mapped_fault_handler(&archive_fault_report); }

}  // namespace vurn
