// Outside archivers run through the process runner. Each baseline prepares its work folder,
// removes what an earlier run left, packs (timed), restores into a fresh folder (timed) and
// compares the restored tree's dataset digest with the expected one.
#include "harness/baselines.hpp"

#include <vector>

#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"
#include "harness/report_helpers.hpp"
#include "harness/timing_gate.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/path_status.hpp"
#include "platform/process_info.hpp"
#include "platform/process_runner.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// A path as one argument of a tool. A relative path that begins with "-" or "@" would read as an
// option or a list file, so it goes in as "./<path>", which names the same file.
std::string tool_argument(const fs::path& path) {
    const std::string text = path.string();
    if (!text.empty() && (text.front() == '-' || text.front() == '@')) return "./" + text;
    return text;
}

enum class TarAction { pack, unpack };
enum class TarGzip { off, on };

// Every tar run: pack "." of the folder into the archive, or unpack the archive into the folder.
// GNU tar takes an archive name with a colon before its first "/" for host:file and tries to
// reach that host, so a relative output folder such as "q:z" would lose every tar baseline;
// --force-local keeps the name a local file.
std::vector<std::string> tar_command(TarAction action, TarGzip gzip, const fs::path& archive,
                                     const fs::path& folder) {
    std::string mode = action == TarAction::pack ? "-c" : "-x";
    if (gzip == TarGzip::on) mode += "z";
    mode += "f";
    std::vector<std::string> argv = {"tar", mode, tool_argument(archive), "--force-local", "-C", tool_argument(folder)};
    if (action == TarAction::pack) argv.emplace_back(".");
    return argv;
}

enum class LogMode { replace, append };

struct ToolRun {
    fs::path log;
    std::chrono::milliseconds time_limit;

    // True only when the tool started, ended within the limit and exited with status 0.
    bool operator()(const std::vector<std::string>& argv, LogMode mode, const fs::path& working_dir = {}) const {
        CommandOptions options;
        options.log_path = log.string();
        options.replace_log = mode == LogMode::replace;
        options.working_dir = working_dir.string();
        options.time_limit = time_limit;
        const CommandResult result = run_command(argv, options);
        return result.started && !result.timed_out && result.exit_code == 0;
    }
};

// What an earlier run left goes as it stands (a link as the link), never followed.
void remove_file_if_present(const fs::path& path) { remove_work_path(path); }

void remove_tree_if_present(const fs::path& path) { remove_work_path(path); }

// Every regular file under the folder, by relative path, length and content.
bool restored_tree_matches(const fs::path& restore, std::string_view expected_digest) {
    return compute_dataset_sha256(read_dataset(restore)) == expected_digest;
}

// One baseline's work folder, cleared of the archive and the restore an earlier run left.
struct BaselineWork {
    fs::path folder;
    fs::path archive;
    fs::path restore;
    ToolRun run;

    BaselineWork(const fs::path& work_folder, const std::string& archive_name, const std::string& restore_name,
                 const std::string& log_name, std::chrono::milliseconds time_limit)
        : folder(work_folder),
          archive(work_folder / archive_name),
          restore(work_folder / restore_name),
          run{work_folder / log_name, time_limit} {
        make_output_folder(folder);
        remove_file_if_present(archive);
        remove_tree_if_present(restore);
    }
};

// Runs the pack steps, timed. On success records the archive and returns true; when a step failed
// or no archive was left, writes the failure note and returns false.
template <typename PackSteps>
bool timed_pack(BaselineResult& result, const BaselineWork& work, std::string_view failure_note, PackSteps pack) {
    const bool packed = run_timed([&] {
        const auto pack_start = MonotonicClock::now();
        const bool done = pack();
        result.pack_ms = elapsed_ms(pack_start);
        return done;
    });
    if (!packed || !exists_at(work.archive)) {
        result.notes = std::string(failure_note);
        return false;
    }
    result.archive_path = work.archive;
    result.archive_bytes = file_size_at(work.archive);
    return true;
}

// Runs the restore steps, timed; the baseline decoded when they succeeded and the restored tree
// carries the expected dataset digest.
template <typename DecodeSteps>
void timed_decode(BaselineResult& result, const BaselineWork& work, std::string_view expected_digest,
                  std::string_view note, DecodeSteps decode) {
    const bool restored = run_timed([&] {
        const auto decode_start = MonotonicClock::now();
        const bool done = decode();
        result.decode_ms = elapsed_ms(decode_start);
        return done;
    });
    result.decoded_ok = restored && exists_at(work.restore) && restored_tree_matches(work.restore, expected_digest);
    result.notes = std::string(note);
}

}  // namespace

bool is_tool_available(std::string_view name) { return find_in_path(std::string(name)).has_value(); }

std::string quote_path_for_cmd(const fs::path& path) {
    const std::string text = path.string();
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::string quote_path_for_powershell(const fs::path& path) {
    const std::string text = path.string();
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted.push_back('\'');
        quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

BaselineResult run_zip_deflate_baseline(const CorpusEntry& corpus, const fs::path& output,
                                        std::string_view expected_digest, std::chrono::milliseconds time_limit) {
    BaselineResult result;
    result.name = std::string(BASELINE_ZIP_DEFLATE);
    result.available = true;
    const BaselineWork work(output / P7A_BASELINES_FOLDER / corpus.id, "baseline_zip_deflate.zip", "zip_decoded",
                            "zip.log", time_limit);
    // zip stores paths relative to where it runs, so it runs inside the dataset folder and
    // needs the archive's absolute path.
    const bool packed = timed_pack(result, work, NOTES_ZIP_PACK_FAILED, [&] {
        return work.run({"zip", "-q", "-r", "-X", absolute_path(work.archive).string(), "."}, LogMode::replace,
                        corpus.root);
    });
    if (!packed) return result;
    // unzip makes the restore folder itself.
    timed_decode(result, work, expected_digest, NOTES_ZIP_PACKED, [&] {
        return work.run({"unzip", "-q", "-o", tool_argument(work.archive), "-d", tool_argument(work.restore)},
                        LogMode::append);
    });
    return result;
}

BaselineResult run_tar_gzip_baseline(const CorpusEntry& corpus, const fs::path& output,
                                     std::string_view expected_digest, std::string_view folder_name,
                                     std::chrono::milliseconds time_limit) {
    BaselineResult result;
    result.name = std::string(BASELINE_TAR_GZIP);
    result.available = is_tool_available("tar");
    if (!result.available) {
        result.notes = std::string(NOTES_TAR_NOT_AVAILABLE);
        return result;
    }
    const BaselineWork work(output / folder_name / corpus.id, "baseline.tar.gz", "tar_gzip_decoded", "tar_gzip.log",
                            time_limit);
    const bool packed = timed_pack(result, work, NOTES_TAR_GZIP_PACK_FAILED, [&] {
        return work.run(tar_command(TarAction::pack, TarGzip::on, work.archive, corpus.root), LogMode::replace);
    });
    if (!packed) return result;
    make_output_folder(work.restore);
    timed_decode(result, work, expected_digest, NOTES_TAR_GZIP_PACKED, [&] {
        return work.run(tar_command(TarAction::unpack, TarGzip::on, work.archive, work.restore), LogMode::append);
    });
    return result;
}

BaselineResult run_tar_compressor_baseline(const CorpusEntry& corpus, const fs::path& output,
                                           std::string_view expected_digest, std::string_view tool,
                                           std::chrono::milliseconds time_limit) {
    const bool zstd = tool == "zstd";
    const std::string tool_name(tool);
    BaselineResult result;
    result.name = std::string(zstd ? BASELINE_TAR_ZSTD : BASELINE_TAR_BROTLI);
    // tar is looked for only when the compressor was found.
    result.available = is_tool_available(tool) && is_tool_available("tar");
    if (!result.available) {
        result.notes = tool_name + std::string(NOTES_TOOL_OR_TAR_NOT_AVAILABLE_SUFFIX);
        return result;
    }
    const BaselineWork work(output / P7A_BASELINES_FOLDER / corpus.id, zstd ? "baseline.tar.zst" : "baseline.tar.br",
                            tool_name + "_decoded", tool_name + ".log", time_limit);
    const fs::path input_tar = work.folder / (tool_name + "_input.tar");
    const fs::path decoded_tar = work.folder / (tool_name + "_decoded.tar");
    remove_file_if_present(input_tar);

    bool tar_failed = false;
    const std::string pack_failed = tool_name + std::string(NOTES_TOOL_PACK_FAILED_SUFFIX);
    const bool packed = timed_pack(result, work, pack_failed, [&] {
        if (!work.run(tar_command(TarAction::pack, TarGzip::off, input_tar, corpus.root), LogMode::replace)) {
            tar_failed = true;
            return false;
        }
        const std::vector<std::string> compress =
            zstd ? std::vector<std::string>{"zstd", "-q", "-f", tool_argument(input_tar), "-o",
                                            tool_argument(work.archive)}
                 : std::vector<std::string>{"brotli", "-f", tool_argument(input_tar), "-o",
                                            tool_argument(work.archive)};
        return work.run(compress, LogMode::append);
    });
    if (tar_failed) {
        result.pack_ms = 0;  // the compressor never ran
        result.notes = std::string(NOTES_TAR_PACK_FAILED);
    }
    if (!packed) return result;

    make_output_folder(work.restore);
    remove_file_if_present(decoded_tar);
    const std::vector<std::string> decompress =
        zstd ? std::vector<std::string>{"zstd", "-q", "-d", "-f", tool_argument(work.archive), "-o",
                                        tool_argument(decoded_tar)}
             : std::vector<std::string>{"brotli", "-d", "-f", tool_argument(work.archive), "-o",
                                        tool_argument(decoded_tar)};
    timed_decode(result, work, expected_digest, std::string(NOTES_EXTERNAL_TAR_PREFIX) + tool_name, [&] {
        return work.run(decompress, LogMode::append) &&
               work.run(tar_command(TarAction::unpack, TarGzip::off, decoded_tar, work.restore), LogMode::append);
    });
    return result;
}

BaselineResult run_7z_baseline(const CorpusEntry& corpus, const fs::path& output, std::string_view expected_digest,
                               std::chrono::milliseconds time_limit) {
    BaselineResult result;
    result.name = std::string(BASELINE_7Z);
    result.available = is_tool_available("7z.exe") || is_tool_available("7z");
    if (!result.available) {
        result.notes = std::string(NOTES_7Z_NOT_AVAILABLE);
        return result;
    }
    const BaselineWork work(output / P7A_BASELINES_FOLDER / corpus.id, "baseline.7z", "7z_decoded", "7z.log",
                            time_limit);
    // Run inside the dataset folder so the archive holds relative paths; the archive's absolute
    // path keeps it in the work folder, not inside the dataset.
    const bool packed = timed_pack(result, work, NOTES_7Z_PACK_FAILED, [&] {
        return work.run({"7z", "a", "-t7z", absolute_path(work.archive).string(), ".", "-y"}, LogMode::replace,
                        corpus.root);
    });
    if (!packed) return result;
    make_output_folder(work.restore);
    timed_decode(result, work, expected_digest, NOTES_7Z_PACKED, [&] {
        return work.run({"7z", "x", tool_argument(work.archive), "-o" + work.restore.string(), "-y"},
                        LogMode::append);
    });
    return result;
}

bool run_python_reference_decode(const fs::path& archive, const fs::path& decode_folder, const fs::path& log,
                                 std::string_view expected_digest, std::chrono::milliseconds time_limit) {
    remove_tree_if_present(decode_folder);
    if (decode_folder.has_parent_path()) make_output_folder(decode_folder.parent_path());
    if (log.has_parent_path()) make_output_folder(log.parent_path());
    const ToolRun run{log, time_limit};
    const bool exited_ok = run({"python3", std::string(REFERENCE_DECODER_SCRIPT), "--decode", "--archive",
                                tool_argument(archive), "--decode-output-dir", tool_argument(decode_folder)},
                               LogMode::replace);
    // The decoder prints the digest it computed, and only when every check matched.
    return exited_ok && file_contains_text(log, "decoded_sha256=" + std::string(expected_digest));
}

std::string baseline_delta_text(const BaselineResult& baseline, std::uint64_t archive_bytes) {
    return format_fixed(baseline.available ? percent_difference(archive_bytes, baseline.archive_bytes) : 0.0, 3);
}

}  // namespace vurn
