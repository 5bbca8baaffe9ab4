// One file restored alone: decoded with caches of its own (decode_archive_file) or extracted to a
// path, a folder or standard output (--extract-file). A large member goes a piece at a time
// through the piecewise or chunked restore, under a temporary name or spooled, and reaches its
// destination only once its digest has passed. Hands the proven file and its report to the user.
#include "format/decoder_stages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "format/archive_manifest_keys.hpp"
#include "format/archive_paths.hpp"
#include "format/byte_encodings.hpp"
#include "format/manifest_fields.hpp"
#include "format/memory_refusal.hpp"
#include "format/sha256.hpp"
#include "platform/error.hpp"
#include "platform/extract_targets.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "platform/folder_handles.hpp"
#include "platform/private_folder.hpp"
#include "platform/report_output.hpp"
#include "platform/report_text.hpp"
#include "platform/restore_writer.hpp"
#include "platform/safe_paths.hpp"
#include "platform/work_folders.hpp"

namespace vurn::decoding {
namespace {

// One file alone, with caches of its own, from a document entry or a bundle table record; `path`
// is its canonical path. The path rules apply first; no output folder is involved.
Bytes decode_file_alone(const LoadedArchive& archive, const ArchiveIndex& index, ManifestFileRef file_entry,
                        const std::string& path, DecodeTiming* timing) {
    auto start = Clock::now();
    validate_archive_path(path);
    add_time(timing, &DecodeTiming::path_safety_ms, start);

    Bytes stream_bytes;
    MemoryDraw held;  // the stream, and then the file copied out of it
    FileView file;
    if (file_entry.in_bundle()) {
        const ManifestStreamRef stream = index.find_stream(file_entry.bundle_stream_id());
        if (!stream) fail(MSG_BUNDLE_STREAM_MISSING, path);
        stream_bytes = decode_stream_drawn(archive, index, stream, timing, held);
        start = Clock::now();
        ByteView slice;
        if (!bundle_slice(stream_bytes, file_entry, slice)) fail(MSG_BUNDLE_SLICE_OUTSIDE_FOR_FILE, path);
        file.pieces.push_back(slice);
        add_time(timing, &DecodeTiming::bundle_slice_ms, start);
    } else {
        ChunkedFileDecoder chunks(archive, index, std::span(&file_entry, 1), timing);
        Bytes bytes = chunks.read_whole(file_entry, path);
        start = Clock::now();
        check_file_digest(sha256_raw(bytes), file_entry, path);
        add_time(timing, &DecodeTiming::sha_verify_ms, start);
        return bytes;
    }
    cut_to_original_size(file, file_entry);
    Sha256Digest digest;
    verify_file(file, file_entry, path, digest, timing);

    if (file.size > UNDRAWN_HOLDING_BYTES) draw_or_fail(held, file.size, std::string(RESTORING_FILE).append(path));
    Bytes bytes;
    bytes.reserve(file.size);
    for (const ByteView piece : file.pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
    return bytes;
}

// Bytes held in an unnamed temporary file until they are proven, then copied to where they go.
// It lies beside the archive (whose disk holds at least as much) or else in the temporary folder,
// and vanishes with the process whatever happens.
class SpoolFile {
public:
    explicit SpoolFile(const std::filesystem::path& near) {
        static_cast<void>(open_spool_file_near(near.native(), fd_));
    }
    bool valid() const { return fd_.valid(); }
    void write(ByteView bytes, const std::string& failure) {
        if (!fd_.valid() || write_all(fd_.get(), bytes.data(), bytes.size()) != 0) fail(failure);
    }
    // Copies everything written to `sink`, a piece at a time.
    void copy_to(const std::function<void(ByteView)>& sink, const std::string& failure) {
        if (::lseek(fd_.get(), 0, SEEK_SET) != 0) fail(failure);
        Bytes buffer(PIECE_SIZE);
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(failure);
            if (n == 0) return;
            sink(ByteView(buffer).first(static_cast<std::size_t>(n)));
        }
    }

private:
    UniqueFd fd_;
};

class SpoolSink final : public FileSink {
public:
    SpoolSink(SpoolFile& spool, std::string failure) : spool_(spool), failure_(std::move(failure)) {}
    void write(ByteView bytes) override { spool_.write(bytes, failure_); }
    void finish() override {}

private:
    SpoolFile& spool_;
    std::string failure_;
};

class ReplacingSink final : public FileSink {
public:
    explicit ReplacingSink(ReplacingFile& file) : file_(file) {}
    void write(ByteView bytes) override { file_.write(bytes); }
    void finish() override {}

private:
    ReplacingFile& file_;
};

// The stream of a bundle member when it is large and of a method decoded front to back; else none.
// A document's numbers are only peeked at here: a malformed one fails where the decoder reads it.
ManifestStreamRef large_piecewise_stream(const ArchiveIndex& index, ManifestFileRef file_entry) {
    const Json* entry = file_entry.json();
    if (!file_entry.in_bundle()) return {};
    const ManifestStreamRef stream = index.find_stream(
        entry ? peek_u64(*entry, manifest_key::bundle_payload_stream_id) : file_entry.bundle_stream_id());
    if (!stream) return {};
    const Json* stream_entry = stream.json();
    const std::uint64_t declared = stream_entry
                                       ? peek_u64(*stream_entry, manifest_key::uncompressed_logical_byte_count)
                                       : stream.declared_size();
    if (!decodes_in_pieces(peek_method(stream)) || declared <= whole_stream_limit.load()) return {};
    return stream;
}

// A file restored from chunks and larger than the whole-stream limit: written a chunk at a time.
// A bundle table record is never one.
bool large_chunked_file(ManifestFileRef file_entry) {
    const Json* entry = file_entry.json();
    return entry && !json_contains(*entry, manifest_key::bundle_payload_stream_id) &&
           peek_u64(*entry, manifest_key::original_file_size) > whole_stream_limit.load();
}

void print_extract_file_report(const std::string& archive_entry_path, const std::filesystem::path& target,
                               const Sha256Digest& digest) {
    std::ostringstream report;
    report << "extract_file_ok=true\n"
           << "path=" << escape_control_bytes(archive_entry_path) << "\n"
           << "output=" << report_path_text(target) << "\n"
           << "sha256=" << to_hex(digest.data(), digest.size()) << "\n";
    print_report_in_place(report.str(), MSG_EXTRACTED_FILE_REPORT_NOT_WRITTEN);
}

// What --extract-file's --output names, resolved once by the shared-folder rules (missing
// folders on the way made): a folder, held, or the entry at the last name (a link there followed
// only where the link rule allows).
struct FileOutput {
    std::optional<OutputFolder> folder;
    PathEntry entry;
    std::vector<MadeFolder> made;
};

FileOutput resolve_file_output(const std::filesystem::path& output) {
    FileOutput out;
    PathFailure failure;
    if (resolve_path(output.native(), MissingFolders::create, LastLink::follow, out.entry, failure, &out.made) != 0) {
        remove_made_folders(out.made);
        fail_path(failure, output);
    }
    if (out.entry.exists() && S_ISDIR(out.entry.info.st_mode)) {
        OutputFolder folder;
        folder.made = std::move(out.made);
        static_cast<void>(entry_as_folder(std::move(out.entry), folder.folder));
        try {
            folder.canonical = canonical_path_of(folder.folder);
        } catch (...) {
            remove_made_folders(folder.made);
            throw;
        }
        out.folder = std::move(folder);
    }
    return out;
}

// The last name of an archive path: the name an extracted file takes inside a folder.
std::string last_name_of(const std::string& archive_entry_path) {
    const std::size_t slash = archive_entry_path.rfind('/');
    return slash == std::string::npos ? archive_entry_path : archive_entry_path.substr(slash + 1);
}

// Where a large member goes, resolved before it is decoded: a held folder's writer, a file
// replaced at its name, or a FIFO or device (and standard output) fed from a spool afterwards.
struct LargeOutput {
    std::filesystem::path target;
    std::exception_ptr target_error;  // reported only once the file is proven, as before
    std::optional<RestoreWriter> writer;
    std::optional<ReplacingFile> replacing;
    std::optional<PathEntry> through;  // a FIFO or device of this user's, opened only at the end
    std::optional<SpoolFile> spool;
    std::string failure;
};

void open_large_output(LargeOutput& out, const std::string& archive_entry_path,
                       const std::filesystem::path& archive_path, const std::filesystem::path& output_path,
                       bool to_stdout) {
    out.target = output_path;
    if (!to_stdout) {
        try {
            FileOutput resolved = resolve_file_output(output_path);
            if (resolved.folder) {
                ExtractTargets targets(*resolved.folder);
                out.writer.emplace(std::move(*resolved.folder));
                out.target = target_in_folder(targets, last_name_of(archive_entry_path));
            } else if (resolved.entry.exists() &&
                       (!S_ISREG(resolved.entry.info.st_mode) || resolved.entry.is_own_descriptor())) {
                judge_file_output(resolved.entry, output_path);
                out.through = std::move(resolved.entry);
            } else {
                out.replacing.emplace(std::move(resolved.entry), output_path, std::move(resolved.made));
            }
        } catch (...) {
            out.writer.reset();
            out.target_error = std::current_exception();
        }
    }
    if (to_stdout || out.through) out.spool.emplace(folder_beside(archive_path));
    out.failure = std::string(MSG_CANNOT_WRITE_FILE) + (to_stdout ? "-" : out.target.string());
}

// Decodes, checks and writes the member (its sink chosen by the context) from its bundle stream,
// or from its chunks when the stream is none.
void restore_large_member(RestoreContext& context, std::vector<FileJob>& jobs, ManifestStreamRef stream) {
    if (stream) {
        DecodeTiming unit_timing;
        StreamUnit unit;
        unit.stream = stream;
        unit.timing = &unit_timing;
        unit.members.push_back(0);
        restore_unit_in_pieces(context, unit);
        if (unit.error) std::rethrow_exception(unit.error);
    } else {
        ChunkedFileDecoder chunks(context.archive, context.index, chunked_files_of(jobs));
        DecodeTiming timing;
        restore_chunked_file(context, jobs[0], chunks, nullptr, timing);
    }
}

// The proven member put where it goes: copied from the spool to standard output or through a
// FIFO or device, or its temporary name renamed into place; then the report.
void deliver_large_member(LargeOutput& out, const FileJob& job, const std::string& archive_entry_path,
                          const std::filesystem::path& output_path, bool to_stdout) {
    const std::string& failure = out.failure;
    if (to_stdout) {
        std::cout.flush();
        out.spool->copy_to(
            [&](ByteView piece) {
                if (std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size()) fail(failure);
            },
            failure);
        if (std::fflush(stdout) != 0) fail(failure);
        return;
    }
    bool to_standard_output = false;
    if (out.writer) {
        out.writer->commit();
    } else if (out.replacing) {
        out.replacing->commit();
    } else {
        ReplacingFile direct(std::move(*out.through), output_path, {});
        out.spool->copy_to([&](ByteView piece) { direct.write(piece); }, failure);
        direct.commit();
        to_standard_output = direct.writes_standard_output();
    }
    // A file written to standard output takes the place of the report, as with "-".
    if (!to_standard_output) print_extract_file_report(archive_entry_path, out.target, job.digest);
}

// A large file restored a piece at a time, from its bundle stream (`stream`) or, when that is
// none, from its chunks: nothing reaches its destination before its digest has passed. To a
// folder or a file it goes under a temporary name renamed into place; to standard output or a
// device it is spooled to an unnamed temporary file and copied afterwards.
void extract_large_member(const LoadedArchive& archive, const ArchiveIndex& index, ManifestFileRef entry,
                          ManifestStreamRef stream, const std::string& archive_entry_path,
                          const std::filesystem::path& archive_path, const std::filesystem::path& output_path) {
    validate_archive_path(archive_entry_path);
    const bool to_stdout = output_path.generic_string() == "-";
    LargeOutput out;
    open_large_output(out, archive_entry_path, archive_path, output_path, to_stdout);

    std::vector<FileJob> jobs(1);
    jobs[0].entry = entry;
    jobs[0].path = &archive_entry_path;
    jobs[0].target = out.target.generic_string();
    RestoreContext context{archive, index, jobs, nullptr, MSG_BUNDLE_SLICE_OUTSIDE_FOR_FILE};
    context.open_sink = [&](FileJob& job) -> std::unique_ptr<FileSink> {
        if (out.target_error) return nullptr;
        if (out.writer) {
            run_restore_write_hook();
            return std::make_unique<WriterSink>(*out.writer, job.target);
        }
        if (out.replacing) return std::make_unique<ReplacingSink>(*out.replacing);
        return std::make_unique<SpoolSink>(*out.spool, out.failure);
    };
    restore_large_member(context, jobs, stream);
    if (jobs[0].error) std::rethrow_exception(jobs[0].error);
    if (out.target_error) std::rethrow_exception(out.target_error);
    if (jobs[0].write_error) std::rethrow_exception(jobs[0].write_error);
    deliver_large_member(out, jobs[0], archive_entry_path, output_path, to_stdout);
}

// Restores the file found at `archive_entry_path` (its canonical path) and writes it where the
// output says.
void extract_found_file(const LoadedArchive& archive, const ArchiveIndex& index, ManifestFileRef entry,
                        const std::string& archive_entry_path, const std::filesystem::path& archive_path,
                        const std::filesystem::path& output_path) {
    if (const ManifestStreamRef stream = large_piecewise_stream(index, entry)) {
        extract_large_member(archive, index, entry, stream, archive_entry_path, archive_path, output_path);
        return;
    }
    if (large_chunked_file(entry)) {
        extract_large_member(archive, index, entry, {}, archive_entry_path, archive_path, output_path);
        return;
    }
    const Bytes bytes = decode_file_alone(archive, index, entry, archive_entry_path, nullptr);

    if (output_path.generic_string() == "-") {
        std::cout.flush();
        // An empty file has no buffer at all; fwrite must not see its null pointer.
        const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
        if (!written || std::fflush(stdout) != 0)
            fail(std::string(MSG_CANNOT_WRITE_FILE) + "-");
        return;
    }
    // Resolved once, now that the file is proven: a folder is written into through its handle,
    // anything else replaced (or written through) at the entry the resolution reached.
    FileOutput resolved = resolve_file_output(output_path);
    std::filesystem::path target = output_path;
    if (resolved.folder) {
        ExtractTargets targets(*resolved.folder);
        RestoreWriter writer(std::move(*resolved.folder));
        target = target_in_folder(targets, last_name_of(archive_entry_path));
        run_restore_write_hook();
        RestoreWriter::File& file = writer.begin(target);
        file.write(bytes);
        file.finish();
        writer.commit();
    } else {
        ReplacingFile file(std::move(resolved.entry), output_path, std::move(resolved.made));
        file.write(bytes);
        file.commit();
        // A file written to standard output takes the place of the report, as with "-".
        if (file.writes_standard_output()) return;
    }
    // The bytes passed their digest check: the digest is the file's recorded one.
    print_extract_file_report(archive_entry_path, target, sha256_raw(bytes));
}

}  // namespace
}  // namespace vurn::decoding

namespace vurn {

Bytes decode_archive_file(const LoadedArchive& archive, const ArchiveIndex& index, const Json& file_entry,
                          DecodeTiming* timing) {
    const std::string& path = json_as_string_ref(json_at(file_entry, manifest_key::canonical_path));
    return decoding::decode_file_alone(archive, index, file_entry, path, timing);
}

void extract_file_command(const std::filesystem::path& archive_path, const std::string& archive_entry_path,
                          const std::filesystem::path& output_path) {
    // Read as --list reads it: a bundle manifest as its tables, in which the one file and its
    // stream are found without the document or an index of every file; other manifests as the
    // document, with its index.
    const LoadedArchive archive = read_archive_timed(archive_path, nullptr, ManifestForm::bundle_tables);
    if (archive.bundle_tables) {
        const TableFileLookup found = lookup_table_file(archive, archive_entry_path);
        if (!found.found) fail(MSG_PATH_NOT_IN_ARCHIVE, archive_entry_path);
        decoding::extract_found_file(archive, found.index, ManifestFileRef(found.file), archive_entry_path,
                                     archive_path, output_path);
        return;
    }
    const ArchiveIndex index = build_archive_index(archive);
    const Json* entry = lookup_indexed_file(index, archive_entry_path);
    if (!entry) fail(MSG_PATH_NOT_IN_ARCHIVE, archive_entry_path);
    decoding::extract_found_file(archive, index, *entry, archive_entry_path, archive_path, output_path);
}

}  // namespace vurn
