// Turns the encoded streams of a bundle pack into the archive on disk and proves it: manifest with
// settled payload offsets, container, archive digest, the optional restore into the verification
// folder, and the counts and timings the studies and reports read from the result.
#include "planner/bundle_archive_writer.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "format/archive_decoders.hpp"
#include "format/byte_encodings.hpp"
#include "format/container.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/file_system_error.hpp"
#include "format/payload_methods.hpp"
#include "platform/private_folder.hpp"
#include "format/sha256.hpp"
#include "platform/process_info.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

// Lays out, writes and optionally restores a bundle archive, with write_p7b_archive driving the
// other functions. The string table is built first, because the size counts look up positions in
// it, and it moves into the manifest input only after counting. Building and counting share the
// same text helpers and options, so each text looked up was also put in. Files are addressed by
// number throughout, so a file's index must equal its position in the span. Streams have both a
// position and an index of their own, and the two are not interchangeable.
bool compact_records(const BundleOptions& options) {
    return options.metadata_compaction || options.prefix_offset_metadata;
}

// A text that is absent fails the pack, since it means the table was built from other files or
// under other options than the caller now uses.
std::uint64_t text_index(const P7BStringTable& table, std::string_view text) {
    const auto found = table.index.find(text);
    if (found == table.index.end()) fail(std::string(MSG_INVALID_MAP_KEY));
    return found->second;
}

std::uint64_t vsize(std::uint64_t value) { return varint_encoded_size(value); }

// Where each file lies: (stream position, offset inside the stream), by file index.
struct Placement {
    std::size_t stream = 0;
    std::uint64_t offset = 0;
};

// One pass over the members spares a search per file later. A file that no stream lists keeps
// stream 0, offset 0 without an error, so the streams together have to cover every file; a file
// listed twice keeps its last place.
std::vector<Placement> placements_of(std::span<const RoutedFile> files, std::span<const BundleStream> streams) {
    std::vector<Placement> placements(files.size());
    for (std::size_t s = 0; s < streams.size(); ++s) {
        const BundleStream& stream = streams[s];
        for (std::size_t m = 0; m < stream.members.size(); ++m) {
            const std::uint64_t member = stream.members[m];
            // The member number is used as an index on the next line, so one beyond the file list
            // has to stop here.
            if (member >= placements.size()) fail(std::string(MSG_INVALID_MAP_KEY));
            placements[static_cast<std::size_t>(member)] = Placement{s, stream.member_offsets[m]};
        }
    }
    return placements;
}

}  // namespace

std::string_view p7b_folder_text(std::string_view folder, const BundleOptions& options) {
    return options.path_string_table ? folder : std::string_view(".");
}

// Only "/" separates: "src/ui/a.txt" gives "a.txt", while a path without a slash is returned
// whole. The result is a view into the path, which must outlive it.
std::string_view p7b_name_text(std::string_view path, const BundleOptions& options) {
    if (!options.path_string_table) return path;
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Gathers views first and copies only the distinct ones into owned strings. Because the texts are
// sorted, a position depends on the set of texts alone and not on the order of files or streams.
P7BStringTable build_p7b_string_table(std::span<const RoutedFile> files, std::span<const BundleStream> streams,
                                      const BundleOptions& options) {
    std::vector<std::string_view> texts;
    // The most that can be pushed, so the vector never grows: 10 files and 3 streams reserve 1 +
    // 60 + 12 = 73 places.
    texts.reserve(1 + 6 * files.size() + 4 * streams.size());
    texts.push_back("");
    for (const RoutedFile& file : files) {
        texts.push_back(p7b_folder_text(file.folder, options));
        texts.push_back(p7b_name_text(file.path, options));
        texts.push_back(file.extension);
        // Compact rows do not look up the content family in count_p7b_table_sizes, so it would
        // only take up room. The two conditions must change together.
        if (!compact_records(options)) texts.push_back(file.content_family);
        texts.push_back(file.route);
        // This depends on prefix_offset_metadata alone: with metadata_compaction by itself the
        // rows are compact but still refer to the reason.
        if (!options.prefix_offset_metadata) texts.push_back(file.reason);
    }
    for (const BundleStream& stream : streams) {
        texts.push_back(stream.route);
        texts.push_back(stream.scope_key);
        texts.push_back(p7b_folder_text(stream.folder, options));
        texts.push_back(stream.extension);
    }
    // unique drops only neighbouring duplicates, so the sort has to come first.
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());

    P7BStringTable table;
    table.strings.reserve(texts.size());
    table.index.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        table.strings.emplace_back(texts[i]);
        table.index.emplace(table.strings.back(), static_cast<std::uint64_t>(i));
    }
    return table;
}

// Works out sizes by arithmetic without encoding anything. Offset bytes are counted in
// offset_table_bytes and again inside each row of file_table_bytes, so adding those two totals
// counts them twice.
P7BTableSizes count_p7b_table_sizes(const P7BStringTable& table, std::span<const RoutedFile> files,
                                    std::span<const BundleStream> streams, const BundleOptions& options) {
    P7BTableSizes sizes;
    sizes.path_table_bytes = vsize(table.strings.size());
    // Each string costs its length as a varint plus its bytes, so a text of 5 bytes adds 6.
    for (const std::string& text : table.strings) sizes.path_table_bytes += vsize(text.size()) + text.size();

    const std::vector<Placement> placements = placements_of(files, streams);
    for (const RoutedFile& file : files) {
        const Placement& placement = placements[static_cast<std::size_t>(file.index)];
        // The row counts the stream's own index; placement.stream is only the position used to
        // find that stream.
        const std::uint64_t stream_index = streams[placement.stream].index;
        // A raw offset takes 8 bytes whatever its value, while a varint grows with it: offset 100
        // takes 1 byte.
        const std::uint64_t offset_bytes = options.raw64_offsets ? P7B_RAW64_OFFSET_BYTES : vsize(placement.offset);
        sizes.offset_table_bytes += offset_bytes;

        const std::uint64_t folder = text_index(table, p7b_folder_text(file.folder, options));
        const std::uint64_t name = text_index(table, p7b_name_text(file.path, options));
        std::uint64_t row = 0;
        if (compact_records(options)) {
            // With size, folder, name, route and offset each fitting one varint byte, the row is
            // 35 + 5 = 40 bytes, or 41 once the reason is added.
            row = P7B_COMPACT_ROW_FIXED_BYTES + vsize(file.size) + vsize(folder) + vsize(name) +
                  vsize(text_index(table, file.route)) + offset_bytes;
            if (!options.prefix_offset_metadata) row += vsize(text_index(table, file.reason));
        } else {
            // With one-byte values throughout, this comes to 32 + 7 + 2 = 41 bytes, the last 2
            // because the stream index is counted twice.
            row = P7B_PLAIN_ROW_FIXED_BYTES + vsize(text_index(table, file.content_family)) +
                  vsize(text_index(table, file.extension)) + vsize(name) + vsize(folder) + vsize(file.index) +
                  vsize(file.size) + offset_bytes + 2 * vsize(stream_index);
        }
        sizes.file_table_bytes += row;
    }
    return sizes;
}

// The size counts are stored as given and not worked out again, so they must come from the same
// table, files, streams and options. The table is taken by value so that its strings and index can
// be moved in.
P7BManifestInput assemble_p7b_manifest_input(const BundleOptions& options, const std::string& dataset_sha256,
                                             const std::string& plan_hash, const P7BTableSizes& sizes,
                                             P7BStringTable table, std::span<const RoutedFile> files,
                                             std::span<const BundleStream> streams) {
    P7BManifestInput input;
    input.options.small_file_threshold = options.small_file_threshold;
    input.options.path_string_table = options.path_string_table;
    input.options.raw64_offsets = options.raw64_offsets;
    input.options.auto_mixed_mode = options.auto_mixed_mode;
    input.options.metadata_compaction = options.metadata_compaction;
    input.options.prefix_offset_metadata = options.prefix_offset_metadata;
    input.sha256_original = dataset_sha256;
    input.compression_plan_hash = plan_hash;
    input.path_table_bytes = sizes.path_table_bytes;
    input.file_table_bytes = sizes.file_table_bytes;
    input.string_table = std::move(table.strings);
    input.string_index = std::move(table.index);

    input.files.reserve(files.size());
    input.stream_of_path.reserve(files.size());
    for (const RoutedFile& file : files) {
        P7BManifestFile row;
        row.index = file.index;
        // The full path and folder go in unshortened, whatever path_string_table says; the option
        // itself travels along in input.options.
        row.path = file.path;
        row.folder = file.folder;
        row.extension = file.extension;
        row.content_family = file.content_family;
        row.route = file.route;
        row.reason = file.reason;
        row.original_size = file.size;
        row.data_sha256 = file.data_sha256;
        input.files.push_back(std::move(row));
    }

    input.streams.reserve(streams.size());
    for (std::size_t s = 0; s < streams.size(); ++s) {
        const BundleStream& stream = streams[s];
        P7BManifestStream record;
        record.index = stream.index;
        record.scope_key = stream.scope_key;
        record.folder = stream.folder;
        record.extension = stream.extension;
        record.route = stream.route;
        record.members = stream.members;
        record.member_offsets.reserve(stream.members.size());
        for (std::size_t m = 0; m < stream.members.size(); ++m) {
            // The member number is not checked here. In write_p7b_archive the count has already
            // run, and it fails on a member outside the file list.
            const std::string& path = files[static_cast<std::size_t>(stream.members[m])].path;
            record.member_offsets.emplace(path, stream.member_offsets[m]);
            // Stores the stream's position in this list, not stream.index.
            input.stream_of_path.emplace(path, static_cast<std::uint64_t>(s));
        }
        record.payload.method = stream.payload.method;
        record.payload.encoded_size = stream.encoded_size;
        record.payload.original_size = stream.payload.original_size;
        record.payload.decoded_sha256 = stream.payload.decoded_sha256;
        // Each stream has a payload of its own, so its index maps to itself.
        input.payload_stream_ids.emplace(stream.index, stream.index);
        input.streams.push_back(std::move(record));
    }
    return input;
}

// The manifest records where the payload begins, and that place moves with the manifest's own
// length, hence the repeated writing: a length of 1000 puts the payload at 1125, and writing that
// offset may change the length again.
Bytes write_p7b_manifest_with_offsets(const P7BManifestInput& input) {
    return converge_manifest_offsets([&](std::uint64_t first_stream_offset) {
               return write_p7b_manifest(input, first_stream_offset);
           })
        .manifest;
}

// For "/data/out/packs/a" the climb goes from "/data/out/packs" to "/data", giving
// "/data/p7b_vd/<hash>". For "/data/out/a" it would end in "/", so "/data/out" is used instead.
fs::path p7b_verify_folder(const fs::path& archive_path) {
    const fs::path own_folder = folder_beside(archive_path);
    fs::path base = own_folder;
    for (int level = 0; level < 2 && base.has_parent_path(); ++level) base = base.parent_path();
    // The climb from a folder just below the root ends in the root; a restore folder there
    // would need rights a pack should never ask for.
    if (!base.empty() && base == base.root_path()) base = own_folder;

    std::string generic = archive_path.generic_string();
    // Outside Windows generic_string leaves backslashes alone, so this step is what makes both
    // spellings of a path hash alike.
    std::replace(generic.begin(), generic.end(), '\\', '/');
    return base / std::string(VERIFY_FOLDER_NAME) / sha256_hex_string(generic).substr(0, VERIFY_FOLDER_HASH_CHARS);
}

double restore_into_p7b_verify_folder(const fs::path& named_by, const ArchiveDestination& archive,
                                      const std::string& expected, std::string* dataset_sha) {
    const fs::path folder_path = p7b_verify_folder(named_by);
    PrivateFolder folder(open_own_folder_at(folder_path.parent_path()), folder_path, PrivateFolder::Use::copy);
    std::string restored;
    // Measured before publishing, so the returned time leaves out putting the folder in its final
    // place.
    const double elapsed = extract_archive_into(archive, folder, &restored);
    if (restored == expected) folder.publish();
    // Must follow the comparison, because the move gives the digest away. The digest is handed out
    // on a mismatch too, which is how the caller learns of one.
    if (dataset_sha) *dataset_sha = std::move(restored);
    return elapsed;
}

// A guarded file inside a bundle fails the check even if that bundle is stored with STORE. With no
// guarded files the answer is true.
bool p7b_negative_clean(std::span<const RoutedFile> files, std::span<const BundleStream> streams) {
    const std::vector<Placement> placements = placements_of(files, streams);
    for (const RoutedFile& file : files) {
        if (!file.negative_guarded) continue;
        const BundleStream& stream = streams[placements[static_cast<std::size_t>(file.index)].stream];
        if (stream.is_bundle || stream.payload.method != PAYLOAD_METHOD_STORE) return false;
    }
    return true;
}

// Expects result.decoded_sha256 and result.semantic_plan_hash to be filled in already: both go
// into the manifest and the container, and the restored digest is compared with the first.
void write_p7b_archive(const ArchiveDestination& archive, const BundleOptions& options,
                       std::span<const RoutedFile> files, std::span<const BundleStream> streams,
                       std::vector<Bytes> payload, bool verify, PackTiming* timing,
                       MonotonicClock::time_point start, PackResult& result) {
    const fs::path& archive_path = archive.path;
    P7BStringTable table = build_p7b_string_table(files, streams, options);
    const P7BTableSizes sizes = count_p7b_table_sizes(table, files, streams, options);
    result.path_table_bytes = sizes.path_table_bytes;
    result.file_table_bytes = sizes.file_table_bytes;
    result.offset_table_bytes = sizes.offset_table_bytes;

    // The manifest phase includes assembling its input; building and counting the string table
    // fall before it and show only in the totals.
    auto phase_start = MonotonicClock::now();
    const P7BManifestInput input = assemble_p7b_manifest_input(options, result.decoded_sha256, result.semantic_plan_hash,
                                                               sizes, std::move(table), files, streams);
    const Bytes manifest = write_p7b_manifest_with_offsets(input);
    if (timing) timing->manifest_write_ms = elapsed_ms(phase_start);

    phase_start = MonotonicClock::now();
    // These views point into the payload buffers, which must stay untouched until the container is
    // written.
    std::vector<ByteView> pieces(payload.begin(), payload.end());
    // The archive's digest is taken while it is written; checksum_ms stays 0.
    result.container_bytes_hash = with_file_system_errors([&] {
        return write_container_pieces(archive, manifest, pieces, result.decoded_sha256,
                                      result.semantic_plan_hash, MANIFEST_FLAG_P7B);
    });
    if (timing) timing->archive_write_ms = elapsed_ms(phase_start);
    result.manifest_bytes = manifest.size();
    result.payload_bytes = 0;
    for (const ByteView piece : pieces) result.payload_bytes += piece.size();
    // Swapping with an empty vector gives up the capacity, which clear() would keep. The views go
    // before the buffers they point into, and both go before the restore needs memory of its own.
    std::vector<ByteView>().swap(pieces);
    std::vector<Bytes>().swap(payload);
    release_free_memory(result.payload_bytes);

    if (verify) {
        const auto verify_start = MonotonicClock::now();
        std::string restored_digest;
        const double restore_ms = with_file_system_errors([&] {
            return restore_into_p7b_verify_folder(archive_path, archive, result.decoded_sha256, &restored_digest);
        });
        // A mismatch does not throw; it shows only as decoded_ok being false.
        result.decoded_ok = restored_digest == result.decoded_sha256;
        result.decode_ms = restore_ms;
        if (timing) {
            // verify_ms spans the whole check including publishing the folder, while decode_ms
            // covers the extraction alone.
            timing->verify_ms = elapsed_ms(verify_start);
            timing->decode_ms = restore_ms;
        }
    } else {
        // Nothing was read back on this branch, so true here does not mean that a check passed.
        result.decoded_ok = true;
        result.decode_ms = 0;
    }

    result.negative_clean = p7b_negative_clean(files, streams);

    if (timing) {
        timing->total_pack_ms_full_verify = elapsed_ms(start);
        // A pack of 500 ms with 120 ms of verification reports 380 ms here.
        timing->total_pack_ms_no_verify = timing->total_pack_ms_full_verify - timing->verify_ms;
        timing->peak_memory_mb = peak_working_set_mib();
    }

    // Counted from what was written, not asked of the file: a device or FIFO written through
    // has no size of its own.
    result.archive_bytes = CONTAINER_HEADER_SIZE + result.manifest_bytes + result.payload_bytes + CONTAINER_FOOTER_SIZE;
}

}  // namespace vurn
