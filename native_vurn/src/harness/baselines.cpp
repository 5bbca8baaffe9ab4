// Outside archivers run through the process runner, each in a tool folder of the run's own. Each
// baseline prepares its work folder, removes what an earlier run left, copies the dataset in,
// packs (timed), restores into a fresh folder (timed), compares the restored tree's dataset digest
// with the expected one and moves what the tools made to the work folder.
#include "harness/baselines.hpp"

#include <optional>
#include <vector>

#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"
#include "harness/report_helpers.hpp"
#include "harness/timing_gate.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/process_runner.hpp"
#include "platform/tool_folder.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// A name inside the tool folder as one argument of a tool.
ToolArgument named(const std::string& name) { return ToolArgument::name(name); }

// The copy of the dataset folder inside a baseline's tool folder; its tree is what every tool packs.
constexpr std::string_view CORPUS_COPY = "corpus";

enum class TarAction { pack, unpack };
enum class TarGzip { off, on };

// Every tar run: pack "." of the folder into the archive, or unpack the archive into the folder.
// GNU tar takes an archive name with a colon before its first "/" for host:file and tries to
// reach that host, so a compressor name with a colon would lose its baseline; --force-local
// keeps the name a local file.
std::vector<ToolArgument> tar_command(TarAction action, TarGzip gzip, const std::string& archive,
                                      std::string_view folder) {
    std::string mode = action == TarAction::pack ? "-c" : "-x";
    if (gzip == TarGzip::on) mode += "z";
    mode += "f";
    std::vector<ToolArgument> argv = {"tar", mode, named(archive), "--force-local", "-C", named(std::string(folder))};
    if (action == TarAction::pack) argv.emplace_back(".");
    return argv;
}

enum class LogMode { replace, append };

// One baseline's work: its tools run in a folder of this run's own inside the work folder, with
// the dataset copied in beforehand (untimed) and names inside that folder alone; what they made
// (archive, restore, log, side files) is moved to the work folder, at the same names, when the
// baseline is done, where an earlier run's leftovers were cleared from at the start.
struct BaselineWork {
    ToolFolder tools;
    std::string archive;
    std::string restore;
    std::string log;
    std::chrono::milliseconds time_limit;
    std::vector<std::string> results;  // every name the tools may make that is kept

    BaselineWork(const fs::path& work_folder, std::string archive_name, std::string restore_name,
                 std::string log_name, std::chrono::milliseconds limit)
        : tools(work_folder),
          archive(std::move(archive_name)),
          restore(std::move(restore_name)),
          log(std::move(log_name)),
          time_limit(limit),
          results{archive, restore, log} {
        tools.clear_at_home(archive);
        tools.clear_at_home(restore);
    }

    fs::path archive_path() const { return tools.home() / archive; }

    // True only when the tool started, ended within the limit and exited with status 0.
    bool run(const std::vector<ToolArgument>& argv, LogMode mode, std::string_view working_folder = {}) {
        return tools.run_ok(argv, ToolRunOptions{log, mode == LogMode::replace, std::string(working_folder), time_limit});
    }

    void copy_corpus(const CorpusEntry& corpus) { tools.copy_tree_in(corpus.root, std::string(CORPUS_COPY)); }

    void keep(std::string name) { results.push_back(std::move(name)); }

    // Puts what the tools made in the work folder for inspection.
    void finish() {
        for (const std::string& name : results) tools.take_out(name);
    }
};

// Every regular file under the restore folder, by relative path, length and content.
bool restored_tree_matches(const BaselineWork& work, std::string_view expected_digest) {
    return work.tools.has_folder(work.restore) &&
           compute_dataset_sha256(read_dataset_in(work.tools, work.restore)) == expected_digest;
}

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
    const std::optional<std::uint64_t> size = work.tools.file_size(work.archive);
    if (!packed || !size) {
        result.notes = std::string(failure_note);
        return false;
    }
    result.archive_path = work.archive_path();
    result.archive_bytes = *size;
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
    result.decoded_ok = restored && restored_tree_matches(work, expected_digest);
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
    BaselineWork work(output / P7A_BASELINES_FOLDER / corpus.id, "baseline_zip_deflate.zip", "zip_decoded", "zip.log",
                      time_limit);
    work.copy_corpus(corpus);
    // zip stores paths relative to where it runs, so it runs inside the dataset's copy and writes
    // the archive beside it.
    const bool packed = timed_pack(result, work, NOTES_ZIP_PACK_FAILED, [&] {
        return work.run({"zip", "-q", "-r", "-X", named(work.archive), "."}, LogMode::replace, CORPUS_COPY);
    });
    if (packed) {
        // unzip makes the restore folder itself.
        timed_decode(result, work, expected_digest, NOTES_ZIP_PACKED, [&] {
            return work.run({"unzip", "-q", "-o", named(work.archive), "-d", named(work.restore)}, LogMode::append);
        });
    }
    work.finish();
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
    BaselineWork work(output / folder_name / corpus.id, "baseline.tar.gz", "tar_gzip_decoded", "tar_gzip.log",
                      time_limit);
    work.copy_corpus(corpus);
    const bool packed = timed_pack(result, work, NOTES_TAR_GZIP_PACK_FAILED, [&] {
        return work.run(tar_command(TarAction::pack, TarGzip::on, work.archive, CORPUS_COPY), LogMode::replace);
    });
    if (packed) {
        work.tools.make_folder(work.restore);
        timed_decode(result, work, expected_digest, NOTES_TAR_GZIP_PACKED, [&] {
            return work.run(tar_command(TarAction::unpack, TarGzip::on, work.archive, work.restore), LogMode::append);
        });
    }
    work.finish();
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
    const std::string input_tar = tool_name + "_input.tar";
    const std::string decoded_tar = tool_name + "_decoded.tar";
    BaselineWork work(output / P7A_BASELINES_FOLDER / corpus.id, zstd ? "baseline.tar.zst" : "baseline.tar.br",
                      tool_name + "_decoded", tool_name + ".log", time_limit);
    work.tools.clear_at_home(input_tar);
    work.keep(input_tar);
    work.copy_corpus(corpus);

    bool tar_failed = false;
    const std::string pack_failed = tool_name + std::string(NOTES_TOOL_PACK_FAILED_SUFFIX);
    const bool packed = timed_pack(result, work, pack_failed, [&] {
        if (!work.run(tar_command(TarAction::pack, TarGzip::off, input_tar, CORPUS_COPY), LogMode::replace)) {
            tar_failed = true;
            return false;
        }
        const std::vector<ToolArgument> compress =
            zstd ? std::vector<ToolArgument>{"zstd", "-q", "-f", named(input_tar), "-o", named(work.archive)}
                 : std::vector<ToolArgument>{"brotli", "-f", named(input_tar), "-o", named(work.archive)};
        return work.run(compress, LogMode::append);
    });
    if (tar_failed) {
        result.pack_ms = 0;  // the compressor never ran
        result.notes = std::string(NOTES_TAR_PACK_FAILED);
    }
    if (packed) {
        work.tools.make_folder(work.restore);
        // An earlier run's restored tar goes only once this run restores one of its own.
        work.tools.clear_at_home(decoded_tar);
        work.keep(decoded_tar);
        const std::vector<ToolArgument> decompress =
            zstd ? std::vector<ToolArgument>{"zstd", "-q", "-d", "-f", named(work.archive), "-o", named(decoded_tar)}
                 : std::vector<ToolArgument>{"brotli", "-d", "-f", named(work.archive), "-o", named(decoded_tar)};
        timed_decode(result, work, expected_digest, std::string(NOTES_EXTERNAL_TAR_PREFIX) + tool_name, [&] {
            return work.run(decompress, LogMode::append) &&
                   work.run(tar_command(TarAction::unpack, TarGzip::off, decoded_tar, work.restore), LogMode::append);
        });
    }
    work.finish();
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
    BaselineWork work(output / P7A_BASELINES_FOLDER / corpus.id, "baseline.7z", "7z_decoded", "7z.log", time_limit);
    work.copy_corpus(corpus);
    // Run inside the dataset's copy so the archive holds relative paths; the archive goes beside it.
    const bool packed = timed_pack(result, work, NOTES_7Z_PACK_FAILED, [&] {
        return work.run({"7z", "a", "-t7z", named(work.archive), ".", "-y"}, LogMode::replace, CORPUS_COPY);
    });
    if (packed) {
        work.tools.make_folder(work.restore);
        timed_decode(result, work, expected_digest, NOTES_7Z_PACKED, [&] {
            return work.run({"7z", "x", named(work.archive), ToolArgument::name(work.restore, "-o"), "-y"},
                            LogMode::append);
        });
    }
    work.finish();
    return result;
}

bool run_python_reference_decode(const fs::path& archive, const fs::path& decode_folder, const fs::path& log,
                                 std::string_view expected_digest, std::chrono::milliseconds time_limit) {
    const fs::path home = decode_folder.has_parent_path() ? decode_folder.parent_path() : fs::path(".");
    const std::string decoded = decode_folder.filename().string();
    ToolFolder tools(home);
    tools.clear_at_home(decoded);
    if (log.has_parent_path()) make_output_folder(log.parent_path());
    // The decoder and the archive are copied in: the script runs as read here, whoever can change
    // the folder it came from, and the archive it reads is the one named, not what a link put there.
    const fs::path script(REFERENCE_DECODER_SCRIPT);
    const std::string script_name = script.filename().string();
    const std::string archive_copy = "archive.vurn";
    // A missing one is left for the decoder to meet, as it would have met it at its path.
    tools.copy_file_in(script, script_name);
    tools.copy_file_in(archive, archive_copy);
    const std::string tool_log = "decoder.log";
    // Isolated (-I): the interpreter reads no setting from the environment and imports nothing from
    // the script's folder or the user's own package folders.
    const bool exited_ok = tools.run_ok({"python3", "-I", named(script_name), "--decode", "--archive", named(archive_copy),
                                         "--decode-output-dir", named(decoded)},
                                        ToolRunOptions{tool_log, true, {}, time_limit});
    const Bytes log_bytes = tools.read_file(tool_log).value_or(Bytes());
    // Whatever stands at the log's name goes first: a link planted there is never written through.
    remove_work_path(log);
    write_binary_file(log, log_bytes);
    tools.take_out(decoded);
    // The decoder prints the digest it computed, and only when every check matched.
    const std::string text(log_bytes.begin(), log_bytes.end());
    return exited_ok && text.find("decoded_sha256=" + std::string(expected_digest)) != std::string::npos;
}

std::string baseline_delta_text(const BaselineResult& baseline, std::uint64_t archive_bytes) {
    return format_fixed(baseline.available ? percent_difference(archive_bytes, baseline.archive_bytes) : 0.0, 3);
}

}  // namespace vurn
