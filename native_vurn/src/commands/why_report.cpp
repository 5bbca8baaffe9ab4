// The why report. The file and its stream are found before the first line, so a path that is not
// in the archive prints nothing; after that each key is written before its value is looked up.
#include "commands/why_report.hpp"

#include <cstdint>
#include <string_view>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_manifest_keys.hpp"
#include "format/bundle_manifest.hpp"
#include "format/byte_encodings.hpp"
#include "format/container.hpp"
#include "platform/error.hpp"
#include "format/family_breakdown.hpp"
#include "format/json.hpp"
#include "format/manifest_fields.hpp"
#include "platform/report_text.hpp"

namespace vurn {
namespace {

namespace key = manifest_key;

constexpr std::string_view MODE_BUNDLE_STREAM_SLICE = "bundle_stream_slice";
constexpr std::string_view MODE_CHUNK_SEQUENCE = "chunk_sequence";

// The report of a file of bundle tables, as the document rebuilt from them gives it: every file is
// a member of the stream it names, its flags hold every text, and a stream id names the method of
// the first stream record whose id reads the same in the document.
void why_of_bundle_tables(const P7BManifest& tables, const std::string& path, std::ostream& out) {
    const P7BFileRecord* file = tables.find_file(path);
    if (!file) fail(MSG_PATH_NOT_IN_ARCHIVE, path);
    const std::uint64_t stream_id = p7b_document_number(file->payload_stream_id);
    std::string_view method = CHUNKED_METHOD;
    for (const P7BStreamRecord& stream : tables.streams) {
        if (p7b_document_number(stream.payload_stream_id) == stream_id) {
            method = stream.method;
            break;
        }
    }

    out << "path=" << escape_control_bytes(path) << '\n';
    out << "size=" << p7b_document_number(file->original_size) << '\n';
    out << "sha256=" << to_hex(file->file_sha256.data(), file->file_sha256.size()) << '\n';
    out << "selected_family=" << escape_control_bytes(tables.selected_family(*file)) << '\n';
    out << "selected_method=" << escape_control_bytes(method) << '\n';
    out << "reason=" << escape_control_bytes(tables.selection_reason(*file)) << '\n';
    out << "threshold_bytes=" << p7b_document_number(tables.threshold) << '\n';
    out << "restore_stream_id=" << stream_id << '\n';
    out << "restore_offset=" << p7b_document_number(file->bundle_offset) << '\n';
    out << "restore_length=" << p7b_document_number(file->original_size) << '\n';
    out << "restore_mode=" << MODE_BUNDLE_STREAM_SLICE << '\n';
}

}  // namespace

void run_inspect_why(const std::filesystem::path& archive_path, const std::string& path, std::ostream& out) {
    // A bundle manifest is read as its tables, as --list reads them: the document of a million
    // files would cost ten times what the list holds, to report one of them.
    const LoadedArchive archive = read_archive_timed(archive_path, nullptr, ManifestForm::bundle_tables);
    if (archive.bundle_tables) {
        why_of_bundle_tables(*archive.bundle_tables, path, out);
        return;
    }
    const Json& manifest = archive.manifest;

    const Json* found = find_file_entry(manifest, path);
    if (!found) fail(MSG_PATH_NOT_IN_ARCHIVE, path);
    const Json& entry = *found;

    const bool bundled = json_contains(entry, key::bundle_payload_stream_id);
    std::uint64_t stream_id = 0;
    std::string method(CHUNKED_METHOD);
    if (bundled) {
        stream_id = manifest_u64(entry, key::bundle_payload_stream_id);
        if (const Json* stream = find_payload_stream_entry(manifest, stream_id))
            method = json_as_string(json_at(*stream, key::method_id));
    }

    out << "path=" << escape_control_bytes(path) << '\n';
    out << "size=";
    out << manifest_u64(entry, key::original_file_size) << '\n';
    out << "sha256=";
    out << json_as_string_ref(json_at(entry, key::file_sha256)) << '\n';
    out << "selected_family=";
    out << escape_control_bytes(file_entry_family(entry)) << '\n';
    out << "selected_method=" << escape_control_bytes(method) << '\n';
    out << "reason=";
    out << escape_control_bytes(metadata_flag_or(entry, key::selection_reason, std::string(P7B_LEGACY_REASON))) << '\n';
    out << "threshold_bytes=";
    out << (json_contains(manifest, key::p7b_tables)
                ? manifest_u64(json_at(manifest, key::p7b_tables), key::threshold_bytes)
                : std::uint64_t{0})
        << '\n';
    out << "restore_stream_id=" << stream_id << '\n';
    out << "restore_offset=";
    out << manifest_u64_or(entry, key::bundle_offset, 0) << '\n';
    out << "restore_length=";
    out << (json_contains(entry, key::bundle_size) ? manifest_u64(entry, key::bundle_size)
                                                   : manifest_u64(entry, key::original_file_size))
        << '\n';
    out << "restore_mode=" << (bundled ? MODE_BUNDLE_STREAM_SLICE : MODE_CHUNK_SEQUENCE) << '\n';
}

}  // namespace vurn
