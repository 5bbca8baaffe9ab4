// The restore driver: a whole restore or verify of an archive, stage by stage. The files' paths
// and targets first, in manifest order; then every bundle stream in parallel (file_restore.cpp,
// piecewise_restore.cpp) and every chunked file through one chunk decoder; then the first failure
// in manifest order, the dataset digest, and only when all has passed the files put in place. A
// verify runs the same stages and writes nothing. Hands the dataset digest back to its caller.
#include "format/decoder_stages.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "format/archive_manifest_keys.hpp"
#include "format/archive_paths.hpp"
#include "format/byte_encodings.hpp"
#include "format/manifest_fields.hpp"
#include "format/sha256.hpp"
#include "platform/error.hpp"
#include "platform/extract_targets.hpp"
#include "platform/private_folder.hpp"
#include "platform/restore_writer.hpp"
#include "platform/thread_pool.hpp"

namespace vurn::decoding {
namespace {

// Without this a write stage could fail half way (a file where a folder must go) after every
// check had passed, or write two verified files to one place, the later silently winning.
void require_writable_targets(const std::vector<FileJob>& jobs, const std::vector<std::size_t>& by_path) {
    // Each target with its rank in path order, in target order (equal targets in path order).
    // Targets are mostly the paths themselves below one root, and then come already sorted.
    std::vector<std::pair<std::string_view, std::size_t>> targets;
    targets.reserve(by_path.size());
    for (std::size_t rank = 0; rank < by_path.size(); ++rank) targets.emplace_back(jobs[by_path[rank]].target, rank);
    if (!std::is_sorted(targets.begin(), targets.end())) std::sort(targets.begin(), targets.end());
    // The first path, in path order, whose target an earlier path already has.
    std::size_t first_shared = SIZE_MAX;
    for (std::size_t k = 1; k < targets.size(); ++k)
        if (targets[k].first == targets[k - 1].first && targets[k - 1].second < targets[k].second &&
            (k < 2 || targets[k - 2].first != targets[k].first))
            first_shared = std::min(first_shared, targets[k].second);
    if (first_shared != SIZE_MAX) fail(MSG_TARGET_SHARED, *jobs[by_path[first_shared]].path);
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const std::string below = std::string(targets[k].first) + "/";
        const auto next = std::lower_bound(targets.begin() + static_cast<std::ptrdiff_t>(k) + 1, targets.end(), below,
                                           [](const auto& entry, const std::string& key) { return entry.first < key; });
        if (next != targets.end() && next->first.starts_with(below))
            fail(MSG_TARGET_FILE_AND_FOLDER, *jobs[by_path[targets[k].second]].path);
    }
}

// Same bytes as compute_dataset_sha256 hashes, fed from the file digests already computed, so
// no restored byte is hashed twice.
std::string dataset_digest(const std::vector<FileJob>& jobs, const std::vector<std::size_t>& by_path) {
    // The records are gathered into blocks of about RECORD_BLOCK bytes, each hashed in one call.
    constexpr std::size_t RECORD_BLOCK = std::size_t{64} << 10;
    Sha256Context context;
    Bytes records;
    records.reserve(RECORD_BLOCK + 512);
    for (const std::size_t i : by_path) {
        const FileJob& job = jobs[i];
        put_u32le(records, static_cast<std::uint32_t>(job.path->size()));
        records.insert(records.end(), job.path->begin(), job.path->end());
        put_u64le(records, job.size);
        records.insert(records.end(), job.digest.begin(), job.digest.end());
        if (records.size() >= RECORD_BLOCK) {
            sha256_update(context, records.data(), records.size());
            records.clear();
        }
    }
    sha256_update(context, records.data(), records.size());
    const Sha256Digest digest = sha256_final(context);
    return to_hex(digest.data(), digest.size());
}

// A restore that writes resolves its output folder once and works from that handle from then
// on; its failure is reported, like a failed write, only once the archive has passed every check.
std::optional<OutputFolder> hold_output(bool write_files, const std::filesystem::path& output_dir,
                                        const PrivateFolder* into, std::exception_ptr& output_error) {
    std::optional<OutputFolder> output;
    if (write_files) {
        try {
            output = into ? hold_open_folder(into->fd(), into->path())
                          : hold_output_folder(output_dir, MissingFolders::create);
        } catch (...) {
            output_error = std::current_exception();
        }
    }
    return output;
}

// Stage 1, in manifest order: duplicate paths, path rules and targets (in the held output folder,
// when there is one), and the stream unit of each bundle member. The first failure here is kept
// in `path_error`; it ends the restore once the files before it are known to decode.
void list_jobs(const LoadedArchive& archive, const ArchiveIndex& index, const OutputFolder* output,
               std::vector<FileJob>& jobs, std::vector<StreamUnit>& units, std::exception_ptr& path_error) {
    // The file table of the document, or none when the index refers to bundle tables.
    const JsonArray* table =
        index.tables ? nullptr : &json_as_array(json_at(archive.manifest, manifest_key::file_table));
    const std::size_t file_count = table ? table->size() : index.tables->files.size();
    // A restore that writes nothing looks at no folder: the path rules leave only plain names,
    // so each path is its own target, checked against the others as written targets are.
    std::optional<ExtractTargets> targets;
    if (output) targets.emplace(*output);
    // The index of bundle tables has refused a repeated path already; a document's paths are
    // checked here, as they are read.
    std::unordered_set<std::string_view> seen;
    if (table) seen.reserve(file_count);
    // The unit of each stream: for bundle tables by the stream's place in the index (a table
    // of a million streams costs no node per stream), else and for absent streams by id.
    std::vector<std::size_t> unit_of_table_stream(index.tables ? index.table_streams.size() : 0, SIZE_MAX);
    std::unordered_map<std::uint64_t, std::size_t> unit_of_stream;
    const auto unit_slot = [&](std::uint64_t stream_id) -> std::size_t& {
        if (index.tables) {
            const auto found = index.table_streams.find(stream_id);
            if (found != index.table_streams.end())
                return unit_of_table_stream[static_cast<std::size_t>(found - index.table_streams.begin())];
        }
        return unit_of_stream.try_emplace(stream_id, SIZE_MAX).first->second;
    };
    jobs.reserve(file_count);
    units.reserve(index.tables ? index.table_streams.size() : index.streams.size());
    const auto add_job = [&](ManifestFileRef entry, const std::string& path) {
        if (table && !seen.insert(path).second) fail(MSG_DUPLICATE_ARCHIVE_PATH, path);
        FileJob job;
        job.entry = entry;
        job.path = &path;
        job.target = targets ? target_in_folder(*targets, path) : checked_path(path);
        if (entry.in_bundle()) {
            const std::uint64_t stream_id = entry.bundle_stream_id();
            std::size_t& slot = unit_slot(stream_id);
            if (slot == SIZE_MAX) {
                slot = units.size();
                StreamUnit unit;
                unit.stream_id = stream_id;
                unit.stream = index.find_stream(stream_id);
                units.push_back(std::move(unit));
            }
            job.unit = slot;
            units[job.unit].members.push_back(jobs.size());
        }
        jobs.push_back(std::move(job));
    };
    try {
        if (table) {
            for (const Json& entry : *table)
                add_job(entry, json_as_string_ref(json_at(entry, manifest_key::canonical_path)));
        } else {
            for (std::size_t i = 0; i < file_count; ++i)
                add_job(ManifestFileRef(index.tables->files[i]), index.table_paths[i]);
        }
    } catch (...) {
        path_error = std::current_exception();
    }
}

// The held output folder handed to the writer, once the targets below it are known.
void make_writer(std::optional<OutputFolder>& output, std::optional<RestoreWriter>& writer,
                 std::exception_ptr& output_error) {
    if (output) {
        try {
            writer.emplace(std::move(*output));
        } catch (...) {
            output_error = std::current_exception();
        }
    }
}

// The files in path order, and their targets checked together (none both a file and a folder,
// none shared); a failure is kept in `target_error`.
void order_and_check_targets(const std::vector<FileJob>& jobs, const std::exception_ptr& path_error,
                             std::vector<std::size_t>& by_path, std::exception_ptr& target_error) {
    for (std::size_t i = 0; i < by_path.size(); ++i) by_path[i] = i;
    std::sort(by_path.begin(), by_path.end(),
              [&](std::size_t a, std::size_t b) { return *jobs[a].path < *jobs[b].path; });
    if (!path_error) {
        try {
            require_writable_targets(jobs, by_path);
        } catch (...) {
            target_error = std::current_exception();
        }
    }
}

// A restore already known to fail writes nothing; its decoding still runs, because a file
// before the failing one may fail first.
void open_sinks(RestoreContext& context, std::optional<RestoreWriter>& writer, bool writing) {
    context.doomed.store(!writing);
    if (writing) {
        run_restore_write_hook();
        context.open_sink = [&](FileJob& job) -> std::unique_ptr<FileSink> {
            return std::make_unique<WriterSink>(*writer, job.target);
        };
    } else {
        context.open_sink = [](FileJob&) -> std::unique_ptr<FileSink> { return nullptr; };
    }
}

// Stage 2: every bundle stream with a member in stage 1's reach, in parallel on the workers, which
// are started and joined within parallel_for. A stream that the index lacks is reported by its
// first member in stage 3.
void restore_bundle_streams(RestoreContext& context, std::vector<StreamUnit>& units, DecodeTiming* timing) {
    std::vector<std::size_t> work;
    for (std::size_t u = 0; u < units.size(); ++u)
        if (units[u].stream) work.push_back(u);
    // Largest streams first, so that no large one starts last and leaves the other workers idle.
    // Each unit keeps its own results, so the order of the work changes nothing they give.
    std::vector<std::uint64_t> work_size(units.size(), 0);
    for (const std::size_t u : work)
        work_size[u] = peek_declared_size(units[u].stream);
    std::stable_sort(work.begin(), work.end(),
                     [&](std::size_t a, std::size_t b) { return work_size[a] > work_size[b]; });
    // Each unit keeps its own failures; only a failure outside every check (memory) escapes here.
    // A worker keeps its inflate buffer (up to SCRATCH_KEPT) from unit to unit: no more workers
    // start than the budget holds with theirs.
    const std::uint64_t largest = work.empty() ? 0 : work_size[work.front()];
    parallel_for(work.size(), [&](std::size_t k) { restore_unit(context, units[work[k]]); },
                 std::min<std::uint64_t>(largest, SCRATCH_KEPT));
    if (timing)
        add_timing(*timing, context.timing);
}

// Stage 3, in manifest order: the first failure of any file, the chunked files decoded with one
// shared chunk cache.
void restore_chunked_files(const LoadedArchive& archive, const ArchiveIndex& index, RestoreContext& context,
                           std::vector<FileJob>& jobs, const std::vector<StreamUnit>& units, DecodeTiming* timing) {
    ChunkedFileDecoder chunks(archive, index, chunked_files_of(jobs), timing);
    DecodeTiming chunk_timing;
    for (FileJob& job : jobs) {
        if (job.unit != SIZE_MAX) {
            const StreamUnit& unit = units[job.unit];
            if (!unit.stream) fail(MSG_BUNDLE_STREAM_MISSING, *job.path);
            if (unit.error) std::rethrow_exception(unit.error);
            if (job.error) std::rethrow_exception(job.error);
            continue;
        }
        restore_chunked_file(context, job, chunks, timing, chunk_timing);
    }
    if (timing) add_timing(*timing, chunk_timing);
}

// Every check has passed: report a failed write (first in path order), else put every file in place.
void commit_files(const std::vector<FileJob>& jobs, const std::vector<std::size_t>& by_path, RestoreWriter& writer,
                  DecodeTiming* timing) {
    for (const std::size_t i : by_path)
        if (jobs[i].write_error) std::rethrow_exception(jobs[i].write_error);
    const auto start = Clock::now();
    writer.commit();
    add_time(timing, &DecodeTiming::file_write_ms, start);
}

// The whole restore; with `into`, the files go into that held folder, never reopened by name.
std::string decode_files(const LoadedArchive& archive, const ArchiveIndex& index,
                         const std::filesystem::path& output_dir, bool write_files, DecodeTiming* timing,
                         const PrivateFolder* into) {
    const auto total_start = Clock::now();
    std::optional<RestoreWriter> writer;
    std::vector<FileJob> jobs;
    std::vector<StreamUnit> units;

    auto start = Clock::now();
    std::exception_ptr path_error;
    std::exception_ptr output_error;
    std::optional<OutputFolder> output = hold_output(write_files, output_dir, into, output_error);
    list_jobs(archive, index, output ? &*output : nullptr, jobs, units, path_error);
    make_writer(output, writer, output_error);
    std::vector<std::size_t> by_path(jobs.size());
    std::exception_ptr target_error;
    // A restore that writes must know its targets are sound before its first file; a verify
    // writes nothing, so it checks them beside the decoding and looks at the result after it.
    // The check ends by itself (nothing to wake); a failure below waits for it before the state
    // it reads goes.
    JoinedThreads target_check(1, [] {});
    if (write_files) {
        order_and_check_targets(jobs, path_error, by_path, target_error);
    } else {
        target_check.start([&] { order_and_check_targets(jobs, path_error, by_path, target_error); });
    }
    add_time(timing, &DecodeTiming::path_safety_ms, start);

    RestoreContext context{archive, index, jobs, nullptr, MSG_BUNDLE_FILE_SLICE_OUTSIDE};
    // target_error is read only with a writer, whose targets were checked above; a verify's
    // check may still be running.
    const bool writing = writer && !path_error && !target_error && !jobs.empty();
    open_sinks(context, writer, writing);

    restore_bundle_streams(context, units, timing);
    restore_chunked_files(archive, index, context, jobs, units, timing);
    // Then the stage-1 failure, and the targets' check.
    target_check.join();
    if (path_error) std::rethrow_exception(path_error);
    if (target_error) std::rethrow_exception(target_error);

    start = Clock::now();
    const std::string digest = dataset_digest(jobs, by_path);
    if (digest != manifest_sha256_original(archive)) fail(MSG_DATASET_SHA_MISMATCH);
    add_time(timing, &DecodeTiming::sha_verify_ms, start);
    if (output_error && !jobs.empty()) std::rethrow_exception(output_error);

    if (writing) commit_files(jobs, by_path, *writer, timing);
    if (timing) {
        const double total = elapsed_ms(total_start);
        timing->total_decode_ms += total;
        (write_files ? timing->total_extract_ms : timing->total_verify_full_ms) += total;
    }
    return digest;
}

// Reads, proves and restores the archive into the output folder, or into the held folder `into`.
double extract_timed(const std::filesystem::path& archive_path, const std::filesystem::path& output_dir,
                     const ArchiveDestination* written, const PrivateFolder* into, std::string* dataset_sha,
                     DecodeTiming* timing) {
    // An existing output folder is never emptied: it may hold a user's files. Nothing is
    // written there before the whole archive has been proven (paths, file and dataset digests).
    const auto call_start = Clock::now();
    const auto start = Clock::now();
    // A restore into a folder of the program's own checks an archive a writer holds, read through
    // the held file itself, which no resolution by name can reach.
    const LoadedArchive archive =
        written ? read_written_archive(*written, archive_path, timing) : read_archive_timed(archive_path, timing);
    const ArchiveIndex index = build_archive_index(archive, timing);
    std::string digest = decode_files(archive, index, output_dir, true, timing, into);
    const double elapsed = elapsed_ms(start);
    if (dataset_sha) *dataset_sha = std::move(digest);
    if (timing) {
        const double whole_call = elapsed_ms(call_start);
        timing->total_decode_ms = whole_call;
        timing->total_extract_ms = whole_call;
    }
    return elapsed;
}

}  // namespace

// An archive path checked by the path rules, as it stands.
const std::string& checked_path(const std::string& archive_path) {
    validate_archive_path(archive_path);
    return archive_path;
}

// The target of an archive path in a held output folder: the path rules first, then where the
// folder's handle leads it.
std::string target_in_folder(ExtractTargets& targets, const std::string& archive_path) {
    return targets.resolve(checked_path(archive_path));
}

}  // namespace vurn::decoding

namespace vurn {

std::string decode_archive_files(const LoadedArchive& archive, const ArchiveIndex& index,
                                 const std::filesystem::path& output_dir, bool write_files, DecodeTiming* timing) {
    return decoding::decode_files(archive, index, output_dir, write_files, timing, nullptr);
}

std::string decode_archive_files_into(const LoadedArchive& archive, const ArchiveIndex& index,
                                      const PrivateFolder& folder, DecodeTiming* timing) {
    return decoding::decode_files(archive, index, folder.path(), true, timing, &folder);
}

std::string decode_loaded_archive(const LoadedArchive& archive, const std::filesystem::path& output_dir) {
    const ArchiveIndex index = build_archive_index(archive);
    return decode_archive_files(archive, index, output_dir, true);
}

double extract_archive_to_dir(const std::filesystem::path& archive_path, const std::filesystem::path& output_dir,
                              std::string* dataset_sha) {
    return extract_archive_to_dir_timed(archive_path, output_dir, dataset_sha, nullptr);
}

double extract_archive_to_dir_timed(const std::filesystem::path& archive_path, const std::filesystem::path& output_dir,
                                    std::string* dataset_sha, DecodeTiming* timing) {
    return decoding::extract_timed(archive_path, output_dir, nullptr, nullptr, dataset_sha, timing);
}

double extract_archive_into(const ArchiveDestination& archive, const PrivateFolder& folder,
                            std::string* dataset_sha) {
    return decoding::extract_timed(archive.read_path(), folder.path(), &archive, &folder, dataset_sha, nullptr);
}

}  // namespace vurn
