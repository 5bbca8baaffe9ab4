// The update engine. The working set is one path-ordered map; file bytes are moved, never copied,
// from the decoded archive through the edits into the packer. The old archive is never touched:
// the new one is renamed over it in one step, only after it has been written and checked.
#include "commands/update_engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_manifest_keys.hpp"
#include "format/archive_paths.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_system_error.hpp"
#include "format/json.hpp"
#include "format/manifest_fields.hpp"
#include "format/memory_refusal.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"
#include "planner/bundle_archive_writer.hpp"
#include "platform/memory_tracker.hpp"
#include "platform/path_status.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

using WorkingSet = std::map<std::string, Bytes>;

void step(const UpdateStepHook& hook, UpdateStep which) {
    if (hook) hook(which);
}

// The packer's own writing restore (verify mode full) goes to the folder named after the fixed
// name "<archive>.update.tmp", so repeated edits reuse one folder however their temporary files
// are named.
bool restore_with_writing(const fs::path& archive, const ArchiveDestination& temp, PackResult& packed) {
    std::string restored_digest;
    try {
        packed.decode_ms =
            restore_into_p7b_verify_folder(update_temp_path(archive), temp, packed.decoded_sha256, &restored_digest);
    } catch (const fs::filesystem_error& error) {
        fail_file_system(error);
    }
    packed.decoded_ok = restored_digest == packed.decoded_sha256;
    return packed.decoded_ok;
}

void require_archive_exists(const fs::path& archive) {
    PathStatus status;
    PathFailure failure;
    if (look_at_path(archive.native(), LastLink::follow, status, failure) != 0) {
        // A path longer than the kernel takes fails as every command fails on one.
        if (failure.rule == SharedFolderRule::none && failure.error == ENAMETOOLONG)
            fail(MSG_CANNOT_OPEN_FILE, archive.string());
        fail_path_query(failure, "exists", archive);
    }
    if (status.kind == PathKind::missing) fail(MSG_UPDATE_ARCHIVE_MISSING, archive_backup_note(archive));
}

// ---- decoding

// Members still to be read per bundle stream, so a decoded stream is dropped after its last
// member. Entries of the wrong shape are skipped here; the decoding pass refuses them in order.
std::map<std::uint64_t, std::uint64_t> count_bundle_members(const JsonArray& table) {
    std::map<std::uint64_t, std::uint64_t> members;
    for (const Json& entry : table) {
        if (!entry.is_object()) continue;
        const JsonObject& fields = json_as_object(entry);
        const auto id = fields.find(manifest_key::bundle_payload_stream_id);
        if (id == fields.end() || !id->second.is_number()) continue;
        const double stream_id = json_as_number(id->second);
        if (is_manifest_u64(stream_id)) ++members[static_cast<std::uint64_t>(stream_id)];
    }
    return members;
}

// The entries restored from chunks; entries of the wrong shape are left to the decoding pass.
std::vector<ManifestFileRef> chunked_entries(const JsonArray& table) {
    std::vector<ManifestFileRef> files;
    for (const Json& entry : table)
        if (entry.is_object() && !json_contains(entry, manifest_key::bundle_payload_stream_id)) files.push_back(entry);
    return files;
}

struct EntryDecoder {
    const LoadedArchive& archive;
    const ArchiveIndex& index;
    std::map<std::uint64_t, std::uint64_t> members_left;
    std::map<std::uint64_t, Bytes> streams;  // verified bundle streams still awaited by a member
    ChunkedFileDecoder& chunks;

    // The file's slice of its bundle stream, cut to its recorded size.
    Bytes bundle_member(const Json& entry, const std::string& path) {
        const std::uint64_t stream_id = manifest_u64(entry, manifest_key::bundle_payload_stream_id);
        auto cached = streams.find(stream_id);
        if (cached == streams.end()) {
            const auto stream = index.streams.find(stream_id);
            if (stream == index.streams.end()) fail(MSG_BUNDLE_STREAM_MISSING, path);
            cached = streams.emplace(stream_id, decode_stream(archive, index, *stream->second)).first;
        }
        const Bytes& decoded = cached->second;
        const std::uint64_t offset = manifest_u64(entry, manifest_key::bundle_offset);
        const std::uint64_t size = manifest_u64(entry, manifest_key::bundle_size);
        if (offset > decoded.size() || size > decoded.size() - offset)
            fail(MSG_BUNDLE_SLICE_OUTSIDE_FOR_FILE, path);
        const std::uint64_t kept = std::min(size, manifest_u64(entry, manifest_key::original_file_size));

        bool last_member = false;
        if (const auto left = members_left.find(stream_id); left != members_left.end() && left->second > 0)
            last_member = --left->second == 0;
        Bytes bytes;
        // A file alone in its stream (every large file) takes the decoded buffer over whole.
        if (last_member && offset == 0 && kept == decoded.size()) {
            bytes = std::move(cached->second);
        } else {
            const auto begin = decoded.begin() + static_cast<std::ptrdiff_t>(offset);
            bytes.assign(begin, begin + static_cast<std::ptrdiff_t>(kept));
        }
        if (last_member) streams.erase(cached);
        return bytes;
    }

    // The file's chunks in order. The decoder is shared by the whole archive, so a delta base chain
    // is decoded once however many files reach it, and each chunk is dropped after its last use.
    Bytes chunked_file(const Json& entry, const std::string& path) { return chunks.read_whole(entry, path); }
};

// ---- edits

// For each path an edit put in the set, refuses a file that is also the folder of another file:
// an earlier file at one of its folders, or later files below the path itself.
void require_no_file_folder_clash(const WorkingSet& files, const std::vector<std::string>& touched) {
    for (const std::string& path : touched) {
        if (!files.contains(path)) continue;
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string folder = path.substr(0, slash);
            if (files.contains(folder)) fail(MSG_UPDATE_PATH_FILE_AND_FOLDER, folder);
        }
        const std::string below = path + "/";
        const auto next = files.lower_bound(below);
        if (next != files.end() && next->first.starts_with(below))
            fail(MSG_UPDATE_PATH_FILE_AND_FOLDER, path);
    }
}

void verify_temporary_archive(const fs::path& archive, const ArchiveDestination& temp, const PackResult& packed,
                              VerifyMode mode) {
    if (mode == VerifyMode::FullNoWrite) {
        const LoadedArchive written = read_written_archive(temp, temp.read_path());
        const ArchiveIndex index = build_archive_index(written);
        const std::string decoded =
            decode_archive_files(written, index, archive.parent_path() / UPDATE_NO_WRITE_TARGET, false);
        if (decoded != packed.decoded_sha256) fail(std::string(MSG_UPDATE_NO_WRITE_VERIFY_FAILED));
    } else if (mode == VerifyMode::ChecksumsOnly) {
        static_cast<void>(read_written_archive(temp, temp.read_path()));
    } else if (mode == VerifyMode::Full && !packed.decoded_ok) {
        fail(std::string(MSG_UPDATE_FULL_VERIFY_FAILED));
    }
}

}  // namespace

std::string not_enough_memory_for_repack(std::uint64_t file_count, std::uint64_t available_bytes) {
    return not_enough_memory_for(std::string(REPACKING) + std::to_string(file_count) + std::string(REPACKING_FILES),
                                 available_bytes);
}

fs::path update_temp_path(const fs::path& archive) {
    return fs::path(archive.native() + std::string(UPDATE_TEMP_SUFFIX));
}

fs::path update_backup_path(const fs::path& archive) {
    return fs::path(archive.native() + std::string(UPDATE_BACKUP_SUFFIX));
}

std::vector<DatasetEntry> decode_archive_entries(const LoadedArchive& archive) {
    // The index's own checks (repeated paths, streams past the payload) come before any decoding.
    const ArchiveIndex index = build_archive_index(archive);
    const JsonArray& table = json_as_array(json_at(archive.manifest, manifest_key::file_table));
    ChunkedFileDecoder chunks(archive, index, chunked_entries(table));
    EntryDecoder decoder{archive, index, count_bundle_members(table), {}, chunks};

    std::vector<DatasetEntry> rows;
    std::vector<DatasetDigestRow> digests;  // views into the manifest, which outlives them
    rows.reserve(table.size());
    digests.reserve(table.size());
    for (const Json& entry : table) {
        const std::string& path = json_as_string_ref(json_at(entry, manifest_key::canonical_path));
        validate_archive_path(path);
        Bytes bytes = json_contains(entry, manifest_key::bundle_payload_stream_id) ? decoder.bundle_member(entry, path)
                                                                                   : decoder.chunked_file(entry, path);
        const std::string& digest = json_as_string_ref(json_at(entry, manifest_key::file_sha256));
        if (sha256_hex_bytes(bytes) != digest) fail(MSG_FILE_SHA_MISMATCH, path);
        digests.push_back({path, bytes.size(), digest});
        rows.push_back({path, std::move(bytes)});
    }
    // Every file matching its own digest proves nothing about the set: a manifest whose paths were
    // changed and resealed still names each file's bytes rightly. The dataset digest covers the
    // paths, so an edit, like a restore, never carries such an archive over into a new one.
    std::sort(digests.begin(), digests.end(),
              [](const DatasetDigestRow& a, const DatasetDigestRow& b) { return a.path < b.path; });
    if (dataset_sha256_from_digests(digests) != manifest_sha256_original(archive)) fail(MSG_DATASET_SHA_MISMATCH);
    sort_dataset_entries_by_path(rows);
    return rows;
}

void commit_archive_replace(const ExclusiveFileLock& archive_lock, PendingFile& temp, const UpdateStepHook& hook) {
    step(hook, UpdateStep::rename_temp_to_archive);
    temp.put_in_place(archive_lock);
}

namespace {

// Decoded under its own memory scope, so a refusal here names the decoding, not the repack.
WorkingSet decode_working_set(const ExclusiveFileLock& archive_lock, const fs::path& target) {
    WorkingSet files;
    const MemoryScope decode_scope{std::string(DECODING_THE_ARCHIVE_TO_EDIT)};
    const LoadedArchive loaded = read_archive_held(archive_lock.descriptor(), target);
    for (DatasetEntry& row : decode_archive_entries(loaded))
        files.emplace_hint(files.end(), std::move(row.path), std::move(row.bytes));
    return files;
}

void apply_deletes(WorkingSet& files, const std::vector<std::string>& deletes, UpdateResult& result) {
    for (const std::string& path : deletes) {
        validate_archive_path(path);
        const auto found = files.find(path);
        if (found == files.end()) fail(MSG_DELETE_PATH_NOT_FOUND, path);
        files.erase(found);
        ++result.deleted_count;
    }
}

// A renamed file keeps its bytes: the map node moves to its new key.
void apply_renames(WorkingSet& files, const std::vector<FileRename>& renames, std::vector<std::string>& touched,
                   UpdateResult& result) {
    for (const FileRename& rename : renames) {
        validate_archive_path(rename.from);
        validate_archive_path(rename.to);
        if (rename.from == rename.to) fail(MSG_RENAME_IDENTICAL, rename.from);
        const auto source = files.find(rename.from);
        if (source == files.end()) fail(MSG_RENAME_SOURCE_NOT_FOUND, rename.from);
        if (files.contains(rename.to)) fail(MSG_RENAME_DESTINATION_EXISTS, rename.to);
        auto node = files.extract(source);
        node.key() = rename.to;
        files.insert(std::move(node));
        touched.push_back(rename.to);
        ++result.renamed_count;
    }
}

void apply_upserts(WorkingSet& files, std::vector<DatasetEntry>& upserts, std::vector<std::string>& touched,
                   UpdateResult& result) {
    for (DatasetEntry& upsert : upserts) {
        validate_archive_path(upsert.path);
        result.input_bytes += upsert.bytes.size();
        const auto [slot, inserted] = files.try_emplace(upsert.path);
        slot->second = std::move(upsert.bytes);
        if (!inserted) ++result.existing_count;
        touched.push_back(std::move(upsert.path));
    }
}

// Node by node, so the set and the rows never hold the bytes twice.
std::vector<DatasetEntry> drain_in_path_order(WorkingSet& files) {
    std::vector<DatasetEntry> rows;
    rows.reserve(files.size());
    while (!files.empty()) {
        auto node = files.extract(files.begin());
        rows.push_back({std::move(node.key()), std::move(node.mapped())});
    }
    return rows;
}

// Asked before anything is changed, for the records the pack keeps per file; from here on the
// allocator holds the decoded archive, the repack and its read-back to the budget.
void draw_repack_memory(MemoryDraw& repack_draw, std::size_t file_count) {
    if (file_count > NO_MEMORY_LIMIT / REPACK_FILE_BYTES || !repack_draw.try_grow(file_count * REPACK_FILE_BYTES))
        fail(not_enough_memory_for_repack(file_count, MemoryBudget::run().available()));
}

// Deletes, then renames, then upserts: each is checked against the set the earlier ones left.
std::vector<DatasetEntry> edited_rows(WorkingSet files, std::vector<DatasetEntry>& upserts,
                                      const std::vector<std::string>& deletes,
                                      const std::vector<FileRename>& renames, UpdateResult& result) {
    apply_deletes(files, deletes, result);
    std::vector<std::string> touched;
    touched.reserve(renames.size() + upserts.size());
    apply_renames(files, renames, touched, result);
    apply_upserts(files, upserts, touched, result);
    require_no_file_folder_clash(files, touched);
    if (files.empty()) fail(std::string(MSG_UPDATE_REMOVES_ALL));
    return drain_in_path_order(files);
}

// The temporary is made only once the edits have passed, so a refused edit leaves nothing beside
// the archive.
void repack_check_and_replace(const ExclusiveFileLock& archive_lock, const fs::path& target,
                              std::vector<DatasetEntry> rows, MemoryDraw& repack_draw, const BundleOptions& options,
                              VerifyMode mode, const UpdateStepHook& hook, UpdateResult& result) {
    // Leftovers of killed edits and packs of this archive: only files that carry the temporary
    // mark and whose writers are gone. The lock keeps every other edit of the file out.
    step(hook, UpdateStep::remove_stale_temp);
    remove_stale_temporaries(archive_lock.place());
    // Created new and locked at once, and held until it is in place: written, checked and renamed
    // only through its descriptor, so no name planted beside the archive is ever written through,
    // and a clean-up of a pack or edit running beside this one never takes it for a leftover. Its
    // lock also keeps an edit that waited on the old file and moves on to this one waiting until
    // this edit has read it back.
    PendingFile temp(archive_lock);

    step(hook, UpdateStep::pack);
    const auto pack_start = MonotonicClock::now();
    const ArchiveDestination destination(update_temp_path(target), temp);
    result.pack_result = pack_p7b_archive(std::move(rows), destination, options, false, nullptr, pack_start);
    repack_draw.release();
    if (mode == VerifyMode::Full) static_cast<void>(restore_with_writing(target, destination, result.pack_result));

    step(hook, UpdateStep::verify);
    verify_temporary_archive(target, destination, result.pack_result, mode);

    commit_archive_replace(archive_lock, temp, hook);

    step(hook, UpdateStep::read_back);
    // The file just put in place, read through the descriptor this edit holds: its temporary name
    // is gone with the rename, and the archive's name may lead elsewhere by now.
    const Bytes written = temp.read_back();
    result.container_bytes_hash = sha256_hex_bytes(written);
    result.archive_bytes = written.size();
}

}  // namespace

UpdateResult apply_archive_update(const UserPath& archive, std::vector<DatasetEntry> upserts,
                                  const std::vector<std::string>& deletes, const std::vector<FileRename>& renames,
                                  const BundleOptions& options, VerifyMode mode, const UpdateStepHook& hook) {
    if (upserts.empty() && deletes.empty() && renames.empty()) fail(std::string(MSG_UPDATE_REQUIRES_OPERATION));
    require_archive_exists(archive);
    // A link stays a link: the file it names is the one edited, and the swap happens beside it.
    // Held until the new archive is read back: a second edit waits here, then reads this one's
    // result. The path is resolved once, by the lock; from here on the edit reads, writes and
    // renames only through what the lock holds.
    const ExclusiveFileLock archive_lock(archive);
    const fs::path target = archive_lock.place().path();

    UpdateResult result;
    std::vector<DatasetEntry> rows =
        edited_rows(decode_working_set(archive_lock, target), upserts, deletes, renames, result);

    // From here on a refusal names the repack.
    const MemoryScope repack_scope{std::string(REPACKING) + std::to_string(rows.size()) + std::string(REPACKING_FILES)};
    MemoryDraw repack_draw;
    draw_repack_memory(repack_draw, rows.size());
    repack_check_and_replace(archive_lock, target, std::move(rows), repack_draw, options, mode, hook, result);
    return result;
}

UpdateResult apply_archive_upserts(const UserPath& archive, std::vector<DatasetEntry> upserts,
                                   const BundleOptions& options, VerifyMode mode, const UpdateStepHook& hook) {
    return apply_archive_update(archive, std::move(upserts), {}, {}, options, mode, hook);
}

}  // namespace vurn
