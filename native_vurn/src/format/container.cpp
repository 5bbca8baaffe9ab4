// The archive container's writer and its sixteen-check reader. The reader trusts nothing in the
// header until each length has been bounded by what the file actually holds.
#include "format/container.hpp"

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "format/archive_manifest_keys.hpp"
#include "format/bundle_manifest.hpp"
#include "format/byte_encodings.hpp"
#include "format/compact_manifest.hpp"
#include "platform/error.hpp"
#include "platform/memory_tracker.hpp"
#include "platform/file_io.hpp"
#include "format/manifest_fields.hpp"
#include "format/memory_refusal.hpp"
#include "format/sha256.hpp"
#include "platform/path_status.hpp"
#include "platform/safe_reads.hpp"
#include "platform/thread_pool.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

constexpr std::size_t MAGIC_SIZE = 7;
constexpr std::size_t DIGEST_SIZE = 32;
constexpr std::size_t OFFSET_VERSION = 7;
constexpr std::size_t OFFSET_FLAGS = 9;
constexpr std::size_t OFFSET_MANIFEST_LENGTH = 13;
constexpr std::size_t OFFSET_PAYLOAD_LENGTH = 21;
constexpr std::size_t OFFSET_SHA_ORIGINAL = 29;
constexpr std::size_t OFFSET_SHA_GUARD = 61;
constexpr std::size_t OFFSET_PLAN_HASH = 93;
constexpr std::uint32_t MAX_READ_FLAGS = 3;

std::atomic<ManifestParseHook> manifest_parse_hook{nullptr};

bool is_hex64_lower(const std::string& text) {
    return text.size() == 2 * DIGEST_SIZE && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::uint64_t load_le(const std::uint8_t* p, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | p[i];
    return value;
}

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void append_text(Bytes& out, const char* text, std::size_t length) {
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(text),
               reinterpret_cast<const std::uint8_t*>(text) + length);
}

std::string hex_of(const std::uint8_t* p) { return to_hex(p, DIGEST_SIZE); }

// What the header and footer say, once checks 1 to 9 have bounded every length.
struct ContainerFrame {
    std::uint32_t flags = 0;
    std::uint64_t manifest_length = 0;
    std::uint64_t payload_length = 0;
};

ContainerFrame check_frame(ByteView image) {
    const std::uint64_t size = image.size();
    if (size < MIN_ARCHIVE_SIZE) fail(MSG_ARCHIVE_TOO_SHORT);
    if (std::memcmp(image.data(), CONTAINER_MAGIC, MAGIC_SIZE) != 0) fail(MSG_BAD_VURN_MAGIC);
    if (load_le(image.data() + OFFSET_VERSION, 2) != CONTAINER_HEADER_VERSION) fail(MSG_UNSUPPORTED_VURN_VERSION);
    ContainerFrame frame;
    frame.flags = static_cast<std::uint32_t>(load_le(image.data() + OFFSET_FLAGS, 4));
    if (frame.flags > MAX_READ_FLAGS) fail(MSG_UNSUPPORTED_VURN_FLAGS);
    frame.manifest_length = load_le(image.data() + OFFSET_MANIFEST_LENGTH, 8);
    frame.payload_length = load_le(image.data() + OFFSET_PAYLOAD_LENGTH, 8);
    // Each sum below is formed only after its parts were bounded by the size, so none can wrap.
    if (frame.manifest_length > size || frame.payload_length > size) fail(MSG_LENGTH_FIELDS_OUTSIDE_BLOB);
    if (CONTAINER_HEADER_SIZE + frame.manifest_length > size) fail(MSG_MANIFEST_LENGTH_OUTSIDE_BLOB);
    const std::uint64_t body_end = CONTAINER_HEADER_SIZE + frame.manifest_length + frame.payload_length;
    if (body_end > size) fail(MSG_PAYLOAD_LENGTH_OUTSIDE_BLOB);
    if (body_end + CONTAINER_FOOTER_SIZE > size) fail(MSG_TRUNCATED_ARCHIVE_BODY);
    if (std::memcmp(image.data() + body_end, FOOTER_MAGIC, MAGIC_SIZE) != 0) fail(MSG_BAD_FOOTER_MAGIC);
    return frame;
}

struct FooterDigests {
    Sha256Digest manifest{};
    Sha256Digest payload{};
    std::string plan_hash;
};

FooterDigests read_footer(ByteView image, const ContainerFrame& frame) {
    const std::uint8_t* footer =
        image.data() + CONTAINER_HEADER_SIZE + frame.manifest_length + frame.payload_length + MAGIC_SIZE;
    FooterDigests digests;
    std::memcpy(digests.manifest.data(), footer, DIGEST_SIZE);
    std::memcpy(digests.payload.data(), footer + DIGEST_SIZE, DIGEST_SIZE);
    digests.plan_hash = hex_of(footer + 2 * DIGEST_SIZE);
    return digests;
}

// The bundle reader refuses control bytes in its texts as it reads them; the other encodings are
// checked once their document stands, so that no command reads a text a report could not print.
Json parse_manifest(ByteView manifest_bytes, std::uint32_t flags, const MappedFile* source) {
    // Bit 1 is tested first, so flags 3 read as a bundle manifest.
    if (flags & MANIFEST_FLAG_P7B) return read_p7b_manifest(manifest_bytes, source);
    Json manifest = (flags & MANIFEST_FLAG_COMPACT)
                        ? read_compact_manifest(manifest_bytes)
                        : parse_json_bytes(manifest_bytes, MSG_MANIFEST_NESTING_TOO_DEEP, READING_THE_MANIFEST);
    check_manifest_texts(manifest);
    return manifest;
}

// Adds the time since `mark` to `field` and restarts the mark, so phases never overlap.
class PhaseClock {
public:
    explicit PhaseClock(DecodeTiming* timing) : timing_(timing) {
        if (timing_) mark_ = MonotonicClock::now();
    }
    void add_to(double DecodeTiming::*field) {
        if (!timing_) return;
        timing_->*field += elapsed_ms(mark_);
        mark_ = MonotonicClock::now();
    }

private:
    DecodeTiming* timing_;
    MonotonicClock::time_point mark_{};
};

// Parts of a mapped archive larger than a release window are hashed a window at a time, each
// window's pages handed back once hashed, so a large archive is never resident whole.

Sha256Digest digest_releasing(ByteView bytes, const MappedFile* file) {
    if (!file || bytes.size() <= MAPPED_RELEASE_WINDOW) return sha256_raw(bytes);
    Sha256Context context;
    for (std::size_t at = 0; at < bytes.size(); at += MAPPED_RELEASE_WINDOW) {
        const std::size_t length = std::min(MAPPED_RELEASE_WINDOW, bytes.size() - at);
        sha256_update(context, bytes.data() + at, length);
        file->release(static_cast<std::size_t>(bytes.data() + at - file->data()), length);
    }
    return sha256_final(context);
}

// Payloads smaller than this are hashed before the manifest is parsed: a thread costs more.
constexpr std::size_t PARALLEL_PAYLOAD_DIGEST_MIN = std::size_t{4} << 20;

// Checks 10 to 16 on an archive whose manifest and payload have been cut out of the image.
LoadedArchive finish_read(SharedBytes manifest_bytes, SharedBytes payload_bytes, const FooterDigests& footer,
                          const std::uint8_t* header, std::uint32_t flags, PhaseClock& clock,
                          std::shared_ptr<const MappedFile> mapped_file = nullptr,
                          ManifestForm form = ManifestForm::document) {
    if (digest_releasing(manifest_bytes, mapped_file.get()) != footer.manifest) fail(MSG_MANIFEST_CHECKSUM_MISMATCH);
    clock.add_to(&DecodeTiming::sha_verify_ms);

    // A large payload is hashed on a thread of its own while the manifest is parsed; its failure
    // is still the one reported before anything the manifest says.
    LoadedArchive archive;
    // The two texts the header repeats: in the bundle tables, the document holds the same.
    const std::string* manifest_original = nullptr;
    const std::string* manifest_plan_hash = nullptr;
    const auto parse_read_bytes = [&] {
        if (form == ManifestForm::bundle_tables && (flags & MANIFEST_FLAG_P7B)) {
            archive.bundle_tables =
                std::make_shared<const P7BManifest>(read_p7b_tables(manifest_bytes, mapped_file.get(), false));
            manifest_original = &archive.bundle_tables->sha256_original;
            manifest_plan_hash = &archive.bundle_tables->compression_plan_hash;
        } else {
            archive.manifest = parse_manifest(manifest_bytes, flags, mapped_file.get());
        }
    };
    // A mapped manifest is parsed from the file again, after its digest: one rewritten in place
    // in between may fail in any way a damaged manifest can. Such a failure is judged again by
    // the digest of the bytes now there, so a changed manifest is reported as the mismatch it is.
    const auto parse = [&] {
        if (!mapped_file) return parse_read_bytes();
        if (const ManifestParseHook hook = manifest_parse_hook.load()) hook();
        try {
            parse_read_bytes();
        } catch (...) {
            if (digest_releasing(manifest_bytes, mapped_file.get()) != footer.manifest)
                fail(MSG_MANIFEST_CHECKSUM_MISMATCH);
            throw;
        }
    };
    // The payload's digest runs beside the parse when the budget holds a thread for it.
    Sha256Digest payload_digest{};
    JoinedThreads beside_parse(1, [] {});  // the digest ends by itself: nothing to wake
    if (payload_bytes.size() >= PARALLEL_PAYLOAD_DIGEST_MIN &&
        beside_parse.try_start([&] { payload_digest = digest_releasing(payload_bytes, mapped_file.get()); })) {
        std::exception_ptr parse_error;
        try {
            parse();
        } catch (...) {
            parse_error = std::current_exception();
        }
        clock.add_to(&DecodeTiming::manifest_parse_ms);
        beside_parse.join();
        if (payload_digest != footer.payload) fail(MSG_PAYLOAD_CHECKSUM_MISMATCH);
        clock.add_to(&DecodeTiming::sha_verify_ms);
        if (parse_error) std::rethrow_exception(parse_error);
    } else {
        if (digest_releasing(payload_bytes, mapped_file.get()) != footer.payload) fail(MSG_PAYLOAD_CHECKSUM_MISMATCH);
        clock.add_to(&DecodeTiming::sha_verify_ms);
        parse();
        clock.add_to(&DecodeTiming::manifest_parse_ms);
    }

    archive.sha256_original = hex_of(header + OFFSET_SHA_ORIGINAL);
    archive.decoded_sha_guard = hex_of(header + OFFSET_SHA_GUARD);
    archive.compression_plan_hash = hex_of(header + OFFSET_PLAN_HASH);
    if (!manifest_original) {
        manifest_original = &json_as_string_ref(json_at(archive.manifest, manifest_key::sha256_original));
        if (*manifest_original != archive.sha256_original) fail(MSG_HEADER_ORIGINAL_SHA_MISMATCH);
        manifest_plan_hash = &json_as_string_ref(json_at(archive.manifest, manifest_key::compression_plan_hash));
    } else if (*manifest_original != archive.sha256_original) {
        fail(MSG_HEADER_ORIGINAL_SHA_MISMATCH);
    }
    if (*manifest_plan_hash != archive.compression_plan_hash) fail(MSG_HEADER_PLAN_HASH_MISMATCH);
    if (footer.plan_hash != archive.compression_plan_hash) fail(MSG_FOOTER_PLAN_HASH_MISMATCH);
    if (archive.decoded_sha_guard != archive.sha256_original) fail(MSG_HEADER_DECODED_SHA_GUARD_MISMATCH);
    clock.add_to(&DecodeTiming::sha_verify_ms);

    archive.manifest_bytes = std::move(manifest_bytes);
    archive.payload_bytes = std::move(payload_bytes);
    archive.mapped_file = std::move(mapped_file);
    return archive;
}

}  // namespace

Bytes build_container_image(ByteView manifest_bytes, ByteView payload_bytes, const std::string& sha256_original_hex,
                            const std::string& plan_hash_hex, std::uint32_t manifest_flags) {
    // A text of another length would shift every later header field and make an unreadable archive.
    if (!is_hex64_lower(sha256_original_hex)) fail(MSG_CONTAINER_DIGEST_NOT_HEX64, sha256_original_hex);
    if (!is_hex64_lower(plan_hash_hex)) fail(MSG_CONTAINER_DIGEST_NOT_HEX64, plan_hash_hex);
    const Bytes original = hex_to_bytes(sha256_original_hex);
    const Bytes plan_hash = hex_to_bytes(plan_hash_hex);

    Bytes image;
    image.reserve(MIN_ARCHIVE_SIZE + manifest_bytes.size() + payload_bytes.size());
    append_text(image, CONTAINER_MAGIC, MAGIC_SIZE);
    image.push_back(static_cast<std::uint8_t>(CONTAINER_HEADER_VERSION & 0xFF));
    image.push_back(static_cast<std::uint8_t>(CONTAINER_HEADER_VERSION >> 8));
    put_u32le(image, manifest_flags);
    put_u64le(image, manifest_bytes.size());
    put_u64le(image, payload_bytes.size());
    append(image, original);
    append(image, original);
    append(image, plan_hash);
    append(image, manifest_bytes);
    append(image, payload_bytes);
    append_text(image, FOOTER_MAGIC, MAGIC_SIZE);
    const Sha256Digest manifest_digest = sha256_raw(manifest_bytes);
    const Sha256Digest payload_digest = sha256_raw(payload_bytes);
    append(image, manifest_digest);
    append(image, payload_digest);
    append(image, plan_hash);
    return image;
}

void write_container(const std::filesystem::path& archive_path, ByteView manifest_bytes, ByteView payload_bytes,
                     const std::string& sha256_original_hex, const std::string& plan_hash_hex,
                     std::uint32_t manifest_flags) {
    write_container_pieces(archive_path, manifest_bytes, std::span<const ByteView>(&payload_bytes, 1),
                           sha256_original_hex, plan_hash_hex, manifest_flags);
}

std::string write_container_pieces(const ArchiveDestination& archive, ByteView manifest_bytes,
                                   std::span<const ByteView> payload_pieces, const std::string& sha256_original_hex,
                                   const std::string& plan_hash_hex, std::uint32_t manifest_flags) {
    if (!is_hex64_lower(sha256_original_hex)) fail(MSG_CONTAINER_DIGEST_NOT_HEX64, sha256_original_hex);
    if (!is_hex64_lower(plan_hash_hex)) fail(MSG_CONTAINER_DIGEST_NOT_HEX64, plan_hash_hex);
    const Bytes original = hex_to_bytes(sha256_original_hex);
    const Bytes plan_hash = hex_to_bytes(plan_hash_hex);

    // The payload digest goes into the footer, so it is taken before anything is written.
    std::uint64_t payload_size = 0;
    Sha256Context payload_context;
    sha256_init(payload_context);
    for (const ByteView piece : payload_pieces) {
        payload_size += piece.size();
        sha256_update(payload_context, piece.data(), piece.size());
    }
    const Sha256Digest payload_digest = sha256_final(payload_context);

    Bytes header;
    header.reserve(CONTAINER_HEADER_SIZE);
    append_text(header, CONTAINER_MAGIC, MAGIC_SIZE);
    header.push_back(static_cast<std::uint8_t>(CONTAINER_HEADER_VERSION & 0xFF));
    header.push_back(static_cast<std::uint8_t>(CONTAINER_HEADER_VERSION >> 8));
    put_u32le(header, manifest_flags);
    put_u64le(header, manifest_bytes.size());
    put_u64le(header, payload_size);
    append(header, original);
    append(header, original);
    append(header, plan_hash);

    Bytes footer;
    footer.reserve(CONTAINER_FOOTER_SIZE);
    append_text(footer, FOOTER_MAGIC, MAGIC_SIZE);
    append(footer, sha256_raw(manifest_bytes));
    append(footer, payload_digest);
    append(footer, plan_hash);

    // The file's digest is taken from the pieces handed to the file, so nobody has to read the
    // archive back to learn it.
    std::vector<ByteView> pieces;
    pieces.reserve(payload_pieces.size() + 3);
    pieces.emplace_back(header);
    pieces.push_back(manifest_bytes);
    pieces.insert(pieces.end(), payload_pieces.begin(), payload_pieces.end());
    pieces.emplace_back(footer);
    Sha256Context file_context;
    sha256_init(file_context);
    for (const ByteView piece : pieces) sha256_update(file_context, piece.data(), piece.size());
    if (archive.held) {
        archive.held->write_whole(ByteSpans(pieces.data(), pieces.size()));
    } else {
        put_file_in_place(archive.path, ByteSpans(pieces.data(), pieces.size()));
    }
    const Sha256Digest file_digest = sha256_final(file_context);
    return to_hex(file_digest.data(), file_digest.size());
}

std::filesystem::path archive_backup_path(const std::filesystem::path& archive) {
    return std::filesystem::path(archive.native() + std::string(ARCHIVE_BACKUP_SUFFIX));
}

std::string archive_backup_note(const std::filesystem::path& archive_path) {
    std::filesystem::path target;
    try {
        target = final_link_target(archive_path);
    } catch (const VurnError&) {
        return "";  // a link loop: the caller's own failure says enough
    }
    const std::filesystem::path backup = archive_backup_path(target);
    PathStatus status;
    PathFailure failure;
    if (look_at_path(target.native(), LastLink::follow, status, failure) != 0 || status.kind != PathKind::missing)
        return "";
    if (look_at_path(backup.native(), LastLink::follow, status, failure) != 0 || status.kind != PathKind::regular)
        return "";
    return std::string(MSG_ARCHIVE_LEFT_AS_BACKUP) + backup.string() + std::string(MSG_ARCHIVE_BACKUP_RESTORE) +
           target.string();
}

namespace {

void check_mapped(int opened, const std::filesystem::path& archive_path) {
    if (opened == MAPPED_FILE_CHANGED) fail(MSG_ARCHIVE_CHANGED_WHILE_READING, archive_path.string());
    // No address space left for the mapping (a limit on it): memory, not the file, is missing.
    if (opened == ENOMEM) refuse_memory();
    if (opened != 0) fail(MSG_CANNOT_OPEN_FILE, archive_path.string() + archive_backup_note(archive_path));
}

// Reads the container of a mapped archive; its manifest and payload stay views into the mapping.
LoadedArchive read_mapped_archive(std::shared_ptr<const MappedFile> file, PhaseClock& clock, ManifestForm form) {
    const ByteView image(file->data(), file->size());
    clock.add_to(&DecodeTiming::archive_open_ms);

    const ContainerFrame frame = check_frame(image);
    clock.add_to(&DecodeTiming::header_read_ms);

    std::uint8_t header[CONTAINER_HEADER_SIZE];
    std::memcpy(header, image.data(), CONTAINER_HEADER_SIZE);
    const FooterDigests footer = read_footer(image, frame);
    SharedBytes manifest_bytes(file, image.subspan(CONTAINER_HEADER_SIZE, frame.manifest_length));
    SharedBytes payload_bytes(file, image.subspan(CONTAINER_HEADER_SIZE + frame.manifest_length, frame.payload_length));
    clock.add_to(&DecodeTiming::manifest_read_ms);

    return finish_read(std::move(manifest_bytes), std::move(payload_bytes), footer, header, frame.flags, clock,
                       std::move(file), form);
}

}  // namespace

LoadedArchive read_archive_timed(const std::filesystem::path& archive_path, DecodeTiming* timing,
                                 ManifestForm form) {
    PhaseClock clock(timing);
    // The user's path is resolved by the shared-folder rules, as a pack's folder is: another
    // user's link in a sticky folder never has this user's program restore or show for them an
    // archive they may not read.
    UniqueFd held;
    PathFailure failure;
    if (open_for_reading(archive_path.native(), held, failure) != 0) {
        if (failure.rule != SharedFolderRule::none) fail_shared_folder_rule(failure.rule, failure.at);
        check_mapped(failure.error, archive_path);
    }
    // Mapped, not copied: the manifest and payload stay views into the file.
    std::shared_ptr<const MappedFile> file;
    check_mapped(MappedFile::map(held.get(), archive_path, file), archive_path);
    held.reset();
    return read_mapped_archive(std::move(file), clock, form);
}

LoadedArchive read_archive_held(int fd, const std::filesystem::path& archive_path, DecodeTiming* timing,
                                ManifestForm form) {
    PhaseClock clock(timing);
    std::shared_ptr<const MappedFile> file;
    check_mapped(MappedFile::map(fd, archive_path, file), archive_path);
    return read_mapped_archive(std::move(file), clock, form);
}

LoadedArchive read_written_archive(const ArchiveDestination& destination, const std::filesystem::path& shown,
                                   DecodeTiming* timing, ManifestForm form) {
    if (!destination.held) return read_archive_timed(destination.path, timing, form);
    const UniqueFd held = destination.held->duplicate_descriptor();
    return read_archive_held(held.get(), shown, timing, form);
}

LoadedArchive read_archive(const std::filesystem::path& archive_path) {
    return read_archive_timed(archive_path, nullptr);
}

void set_manifest_parse_hook(ManifestParseHook hook) { manifest_parse_hook.store(hook); }

LoadedArchive read_archive_image(ByteView image, DecodeTiming* timing) {
    PhaseClock clock(timing);
    const ContainerFrame frame = check_frame(image);
    clock.add_to(&DecodeTiming::header_read_ms);

    const FooterDigests footer = read_footer(image, frame);
    const ByteView manifest = image.subspan(CONTAINER_HEADER_SIZE, frame.manifest_length);
    const ByteView payload = image.subspan(CONTAINER_HEADER_SIZE + frame.manifest_length, frame.payload_length);
    SharedBytes manifest_bytes;
    manifest_bytes = Bytes(manifest.begin(), manifest.end());
    SharedBytes payload_bytes;
    payload_bytes = Bytes(payload.begin(), payload.end());
    clock.add_to(&DecodeTiming::manifest_read_ms);

    return finish_read(std::move(manifest_bytes), std::move(payload_bytes), footer, image.data(), frame.flags, clock);
}

void release_archive_pages(const LoadedArchive& archive, ByteView used) noexcept {
    const MappedFile* file = archive.mapped_file.get();
    if (!file || used.empty() || used.data() < file->data() || used.data() >= file->data() + file->size()) return;
    file->release(static_cast<std::size_t>(used.data() - file->data()), used.size());
}

std::filesystem::path reseal_archive_with_json_manifest(const LoadedArchive& archive,
                                                        const std::filesystem::path& output_path,
                                                        const Json& manifest) {
    const std::string& original = json_as_string_ref(json_at(manifest, manifest_key::sha256_original));
    const std::string& plan_hash = json_as_string_ref(json_at(manifest, manifest_key::compression_plan_hash));
    const std::string text = json_serialize(manifest);
    const ByteView manifest_bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    write_container(output_path, manifest_bytes, archive.payload_bytes, original, plan_hash, 0);
    return output_path;
}

}  // namespace vurn
