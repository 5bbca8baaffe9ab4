// Outside archivers run through the process runner. Each baseline prepares its work folder,
// removes what an earlier run left, packs (timed), restores into a fresh folder (timed) and
// compares the restored tree's dataset digest with the expected one.
#include "harness/baselines.hpp"

#include <vector>

#include "format/file_io.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"
#include "planner/dataset_walk.hpp"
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

void remove_file_if_present(const fs::path& path) {
    if (fs::exists(path)) fs::remove(path);
}

void remove_tree_if_present(const fs::path& path) {
    if (fs::exists(path)) fs::remove_all(path);
}

// Every regular file under the folder, by relative path, length and content.
bool restored_tree_matches(const fs::path& restore, std::string_view expected_digest) {
    return compute_dataset_sha256(read_dataset(restore)) == expected_digest;
}

void record_archive(BaselineResult& result, const fs::path& archive) {
    result.archive_path = archive;
    result.archive_bytes = static_cast<std::uint64_t>(fs::file_size(archive));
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
    const fs::path work = output / P7A_BASELINES_FOLDER / corpus.id;
    const fs::path archive = work / "baseline_zip_deflate.zip";
    const fs::path restore = work / "zip_decoded";
    const ToolRun run{work / "zip.log", time_limit};
    fs::create_directories(work);
    remove_file_if_present(archive);
    remove_tree_if_present(restore);

    // zip stores paths relative to where it runs, so it runs inside the dataset folder and
    // needs the archive's absolute path.
    const auto pack_start = MonotonicClock::now();
    const bool packed = run({"zip", "-q", "-r", "-X", fs::absolute(archive).string(), "."}, LogMode::replace,
                            corpus.root);
    result.pack_ms = elapsed_ms(pack_start);
    if (!packed || !fs::exists(archive)) {
        result.notes = std::string(NOTES_ZIP_PACK_FAILED);
        return result;
    }
    record_archive(result, archive);

    const auto decode_start = MonotonicClock::now();
    const bool restored =
        run({"unzip", "-q", "-o", tool_argument(archive), "-d", tool_argument(restore)}, LogMode::append);
    result.decode_ms = elapsed_ms(decode_start);
    result.decoded_ok = restored && fs::exists(restore) && restored_tree_matches(restore, expected_digest);
    result.notes = std::string(NOTES_ZIP_PACKED);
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
    const fs::path work = output / folder_name / corpus.id;
    const fs::path archive = work / "baseline.tar.gz";
    const fs::path restore = work / "tar_gzip_decoded";
    const ToolRun run{work / "tar_gzip.log", time_limit};
    fs::create_directories(work);
    remove_file_if_present(archive);
    remove_tree_if_present(restore);

    const auto pack_start = MonotonicClock::now();
    const bool packed =
        run({"tar", "-czf", tool_argument(archive), "-C", tool_argument(corpus.root), "."}, LogMode::replace);
    result.pack_ms = elapsed_ms(pack_start);
    if (!packed || !fs::exists(archive)) {
        result.notes = std::string(NOTES_TAR_GZIP_PACK_FAILED);
        return result;
    }
    record_archive(result, archive);

    fs::create_directories(restore);
    const auto decode_start = MonotonicClock::now();
    const bool restored =
        run({"tar", "-xzf", tool_argument(archive), "-C", tool_argument(restore)}, LogMode::append);
    result.decode_ms = elapsed_ms(decode_start);
    result.decoded_ok = restored && restored_tree_matches(restore, expected_digest);
    result.notes = std::string(NOTES_TAR_GZIP_PACKED);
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
    const fs::path work = output / P7A_BASELINES_FOLDER / corpus.id;
    const fs::path archive = work / (zstd ? "baseline.tar.zst" : "baseline.tar.br");
    const fs::path input_tar = work / (tool_name + "_input.tar");
    const fs::path decoded_tar = work / (tool_name + "_decoded.tar");
    const fs::path restore = work / (tool_name + "_decoded");
    const ToolRun run{work / (tool_name + ".log"), time_limit};
    fs::create_directories(work);
    remove_file_if_present(input_tar);
    remove_file_if_present(archive);
    remove_tree_if_present(restore);

    const auto pack_start = MonotonicClock::now();
    if (!run({"tar", "-cf", tool_argument(input_tar), "-C", tool_argument(corpus.root), "."}, LogMode::replace)) {
        result.notes = std::string(NOTES_TAR_PACK_FAILED);  // pack_ms stays 0
        return result;
    }
    const std::vector<std::string> compress =
        zstd ? std::vector<std::string>{"zstd", "-q", "-f", tool_argument(input_tar), "-o", tool_argument(archive)}
             : std::vector<std::string>{"brotli", "-f", tool_argument(input_tar), "-o", tool_argument(archive)};
    const bool packed = run(compress, LogMode::append);
    result.pack_ms = elapsed_ms(pack_start);
    if (!packed || !fs::exists(archive)) {
        result.notes = tool_name + std::string(NOTES_TOOL_PACK_FAILED_SUFFIX);
        return result;
    }
    record_archive(result, archive);

    fs::create_directories(restore);
    remove_file_if_present(decoded_tar);
    const std::vector<std::string> decompress =
        zstd ? std::vector<std::string>{"zstd", "-q", "-d", "-f", tool_argument(archive), "-o",
                                        tool_argument(decoded_tar)}
             : std::vector<std::string>{"brotli", "-d", "-f", tool_argument(archive), "-o",
                                        tool_argument(decoded_tar)};
    const auto decode_start = MonotonicClock::now();
    const bool restored =
        run(decompress, LogMode::append) &&
        run({"tar", "-xf", tool_argument(decoded_tar), "-C", tool_argument(restore)}, LogMode::append);
    result.decode_ms = elapsed_ms(decode_start);
    result.decoded_ok = restored && restored_tree_matches(restore, expected_digest);
    result.notes = std::string(NOTES_EXTERNAL_TAR_PREFIX) + tool_name;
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
    const fs::path work = output / P7A_BASELINES_FOLDER / corpus.id;
    const fs::path archive = work / "baseline.7z";
    const fs::path restore = work / "7z_decoded";
    const ToolRun run{work / "7z.log", time_limit};
    fs::create_directories(work);
    remove_file_if_present(archive);
    remove_tree_if_present(restore);

    // Run inside the dataset folder so the archive holds relative paths; the archive's absolute
    // path keeps it in the work folder, not inside the dataset.
    const auto pack_start = MonotonicClock::now();
    const bool packed =
        run({"7z", "a", "-t7z", fs::absolute(archive).string(), ".", "-y"}, LogMode::replace, corpus.root);
    result.pack_ms = elapsed_ms(pack_start);
    if (!packed || !fs::exists(archive)) {
        result.notes = std::string(NOTES_7Z_PACK_FAILED);
        return result;
    }
    record_archive(result, archive);

    fs::create_directories(restore);
    const auto decode_start = MonotonicClock::now();
    const bool restored = run({"7z", "x", tool_argument(archive), "-o" + restore.string(), "-y"}, LogMode::append);
    result.decode_ms = elapsed_ms(decode_start);
    result.decoded_ok = restored && restored_tree_matches(restore, expected_digest);
    result.notes = std::string(NOTES_7Z_PACKED);
    return result;
}

bool run_python_reference_decode(const fs::path& archive, const fs::path& decode_folder, const fs::path& log,
                                 std::string_view expected_digest, std::chrono::milliseconds time_limit) {
    remove_tree_if_present(decode_folder);
    if (decode_folder.has_parent_path()) fs::create_directories(decode_folder.parent_path());
    if (log.has_parent_path()) fs::create_directories(log.parent_path());
    const ToolRun run{log, time_limit};
    const bool exited_ok = run({"python3", std::string(REFERENCE_DECODER_SCRIPT), "--decode", "--archive",
                                tool_argument(archive), "--decode-output-dir", tool_argument(decode_folder)},
                               LogMode::replace);
    // The decoder prints the digest it computed, and only when every check matched.
    return exited_ok && file_contains_text(log, "decoded_sha256=" + std::string(expected_digest));
}

}  // namespace vurn
