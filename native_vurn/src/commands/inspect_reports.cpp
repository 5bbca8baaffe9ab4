// The list, inspect and families reports. Lines go out as they are read; the key of an inspect line
// is written before its value is looked up, so a damaged member shows where the report stopped.
// Every text field of a CSV row is escaped: a family or method text comes from the manifest, and
// unquoted, a comma or a double quote in it would shift or merge the rows a CSV reader sees. The
// texts of the program's own archives hold neither, so their rows read as they always did. A row's
// path must hold no control character and no NUL byte (the byte rules the restoring readers
// apply, with their messages); the rows before it stay printed, as with any entry found malformed
// part way through. The inspect reports refuse such a path too, before their first line. A report
// whose reader has gone (a closed pipe) stops at the first failed write, and the caller reports
// the failure.
#include "commands/inspect_reports.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "format/archive_index.hpp"
#include "format/archive_manifest_keys.hpp"
#include "format/archive_paths.hpp"
#include "format/bundle_manifest.hpp"
#include "format/byte_encodings.hpp"
#include "format/container.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "format/family_breakdown.hpp"
#include "platform/file_io.hpp"
#include "platform/file_system_error.hpp"
#include "format/json.hpp"
#include "format/manifest_fields.hpp"
#include "platform/path_status.hpp"
#include "platform/report_text.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
namespace key = manifest_key;

// What a manifest without the optional members was written as.
constexpr std::string_view DEFAULT_MANIFEST_ENCODING = "json";
constexpr std::string_view DEFAULT_VARIANT = "unknown";

constexpr std::string_view LIST_HEADER = "path,size,sha256,family,method\n";
constexpr std::string_view FAMILIES_HEADER = "family,method,file_count,input_bytes,payload_bytes\n";

std::string string_member_or(const Json& object, std::string_view name, std::string_view fallback) {
    const JsonObject& members = json_as_object(object);
    const auto it = members.find(name);
    return it == members.end() ? std::string(fallback) : json_as_string(it->second);
}

// A text member on a key=value line: a manifest may hold any text, but the line must stay one.
std::string report_member(const Json& object, std::string_view name, std::string_view fallback) {
    return escape_control_bytes(string_member_or(object, name, fallback));
}

std::size_t table_size(const Json& manifest, std::string_view name) {
    return json_as_array(json_at(manifest, name)).size();
}

// The stream id of a bundle member, or nothing for a chunked file.
const Json* bundle_stream_id_of(const Json& file_entry) {
    const JsonObject& members = json_as_object(file_entry);
    const auto it = members.find(key::bundle_payload_stream_id);
    return it == members.end() ? nullptr : &it->second;
}

// Stored families are the ones the packer did not compress; their files count as guarded.
bool is_guarded_family(std::string_view family) {
    return family.find("store") != std::string_view::npos || family.find("entropy") != std::string_view::npos ||
           family.find("compressed") != std::string_view::npos;
}

// Answers "the first directory entry with this id" exactly as a search from the top of the
// directory would (the same entries read, the same failures), but reads every entry at most once
// over all lookups, so a report stays linear in files plus streams. The directory itself is looked
// up only when a first file asks for a stream.
class StreamDirectory {
public:
    explicit StreamDirectory(const Json& manifest) : manifest_(manifest) {}

    const Json* find(std::uint64_t stream_id) {
        if (const auto seen = first_by_id_.find(stream_id); seen != first_by_id_.end()) return seen->second;
        if (!entries_) entries_ = &json_as_array(json_at(manifest_, key::payload_stream_directory));
        while (next_ < entries_->size()) {
            const Json& entry = (*entries_)[next_++];
            const std::uint64_t id = manifest_u64(entry, key::payload_stream_id);
            first_by_id_.emplace(id, &entry);  // a repeated id keeps its first entry
            if (id == stream_id) return &entry;
        }
        return nullptr;
    }

private:
    const Json& manifest_;
    const JsonArray* entries_ = nullptr;
    std::size_t next_ = 0;
    std::map<std::uint64_t, const Json*> first_by_id_;
};

struct FamilyTotals {
    std::uint64_t file_count = 0;
    std::uint64_t input_bytes = 0;
    std::set<std::uint64_t> stream_ids;
    std::set<std::string> methods;
};

// The field as csv_escape gives it, appended without a copy when it needs no quoting.
void append_csv_field(std::string& row, std::string_view field) {
    if (field.find_first_of(",\"\n\r") == std::string_view::npos)
        row.append(field);
    else
        row.append(csv_escape(field));
}

// A path field of the list: its C1 controls (the only control characters an archive path may hold)
// and any backslash escaped, as every report prints a name; an ordinary path is appended as it is.
void append_path_field(std::string& row, std::string_view path) {
    if (has_control_byte(path) || path.find('\\') != std::string_view::npos)
        append_csv_field(row, escape_control_bytes(path));
    else
        append_csv_field(row, path);
}

std::string joined_methods(const std::set<std::string>& methods) {
    std::string out;
    for (const std::string& method : methods) {
        if (!out.empty()) out.push_back(';');
        out.append(method);
    }
    return out;
}

// The list rows of a bundle manifest straight from its decoded tables, as the rows of its document
// would read: numbers go through the document's doubles, and a stream id names the method of the
// first directory entry whose id reads the same.
void list_bundle_rows(const P7BManifest& tables, std::ostream& out) {
    std::unordered_map<std::uint64_t, const std::string*> method_of_stream;
    method_of_stream.reserve(tables.streams.size());
    for (const P7BStreamRecord& stream : tables.streams)
        method_of_stream.try_emplace(p7b_document_number(stream.payload_stream_id), &stream.method);

    // Rows go out in blocks; a row that fails sends the block before it first.
    constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;
    std::string row;
    row.reserve(BLOCK_BYTES + 4096);
    for (const P7BFileRecord& file : tables.files) {
        if (row.size() >= BLOCK_BYTES) {
            if (!(out << row)) return;
            row.clear();
        }
        const std::string path = tables.canonical_path(file);
        if (has_control_byte(path)) {
            out << row;
            row.clear();
            refuse_control_bytes(path);
        }
        append_path_field(row, path);
        row.push_back(',');
        row.append(std::to_string(p7b_document_number(file.original_size))).push_back(',');
        row.append(to_hex(file.file_sha256.data(), file.file_sha256.size())).push_back(',');
        append_csv_field(row, tables.selected_family(file));
        row.push_back(',');
        const auto method = method_of_stream.find(p7b_document_number(file.payload_stream_id));
        append_csv_field(row, method == method_of_stream.end() ? CHUNKED_METHOD : std::string_view(*method->second));
        row.push_back('\n');
    }
    out << row;
}

// The inspect reports print no path, yet they read the same archive the list refuses: a path with a
// C0 control character or a NUL byte ends them with the same message before their first line.
void refuse_control_bytes_in_paths(const Json& manifest) {
    for (const Json& entry : json_as_array(json_at(manifest, key::file_table)))
        refuse_control_bytes(json_as_string_ref(json_at(entry, key::canonical_path)));
}

// The inspect lines from "format" to "payload_stream_count" of a manifest document.
void inspect_document_counts(const Json& manifest, std::ostream& out) {
    refuse_control_bytes_in_paths(manifest);
    out << "format=" << MANIFEST_FORMAT_NAME << '\n';
    out << "version=";
    out << manifest_u64(manifest, key::version) << '\n';
    out << "manifest_encoding=";
    out << report_member(manifest, key::manifest_encoding, DEFAULT_MANIFEST_ENCODING) << '\n';
    out << "file_count=";
    out << table_size(manifest, key::file_table) << '\n';
    out << "chunk_count=";
    out << table_size(manifest, key::chunk_table) << '\n';
    out << "support_count=";
    out << table_size(manifest, key::support_cut_table) << '\n';
    out << "checkpoint_count=";
    out << table_size(manifest, key::checkpoint_table) << '\n';
    out << "payload_stream_count=";
    out << table_size(manifest, key::payload_stream_directory) << '\n';
}

// The same lines from the decoded bundle tables, as the document rebuilt from them would give
// them: it holds no chunk, a checkpoint for every bundle and a support for every small-file one.
void inspect_bundle_counts(const P7BManifest& tables, std::ostream& out) {
    for (const P7BFileRecord& file : tables.files) refuse_control_bytes(tables.canonical_path(file));
    out << "format=" << MANIFEST_FORMAT_NAME << '\n';
    out << "version=" << p7b_document_number(tables.version) << '\n';
    out << "manifest_encoding=" << escape_control_bytes(P7B_MANIFEST_ENCODING) << '\n';
    out << "file_count=" << tables.files.size() << '\n';
    out << "chunk_count=0\n";
    out << "support_count=" << tables.small_file_bundle_count << '\n';
    out << "checkpoint_count=" << tables.bundle_count << '\n';
    out << "payload_stream_count=" << tables.streams.size() << '\n';
}

// The totals the families report gathers over the file table before its first line.
struct FamilyWalk {
    std::map<std::string, FamilyTotals> families;
    std::uint64_t total_input_bytes = 0;  // wraps like every size sum of the reports
    std::uint64_t negative_guard_count = 0;

    FamilyTotals& count(const std::string& family, std::uint64_t size) {
        FamilyTotals& totals = families[family];
        totals.file_count += 1;
        totals.input_bytes += size;
        total_input_bytes += size;
        if (is_guarded_family(family)) ++negative_guard_count;
        return totals;
    }
};

void print_family_header(const LoadedArchive& archive, const fs::path& archive_path, const std::string& variant,
                         const std::string& encoding, const FamilyWalk& walk, std::ostream& out) {
    out << "format=" << MANIFEST_FORMAT_NAME << '\n';
    out << "variant=";
    out << variant << '\n';
    out << "manifest_encoding=";
    out << encoding << '\n';
    out << "semantic_plan_hash=" << archive.compression_plan_hash << '\n';
    out << "sha256_original=" << archive.sha256_original << '\n';
    out << "total_input_bytes=" << walk.total_input_bytes << '\n';
    out << "total_archive_bytes=";
    std::uint64_t archive_bytes = 0;
    PathFailure size_failure;
    if (file_size_at(archive_path.native(), archive_bytes, size_failure) != 0)
        fail_path_query(size_failure, "file_size", archive_path);
    out << archive_bytes << '\n';
    out << "negative_guard_count=" << walk.negative_guard_count << '\n';
    out << FAMILIES_HEADER;
}

// False when the report's reader has gone.
bool print_family_row(const std::string& family, const FamilyTotals& totals, std::uint64_t payload_bytes,
                      std::ostream& out) {
    std::string row;
    append_csv_field(row, family);
    row.push_back(',');
    append_csv_field(row, joined_methods(totals.methods));
    row.push_back(',');
    row.append(std::to_string(totals.file_count)).push_back(',');
    row.append(std::to_string(totals.input_bytes)).push_back(',');
    row.append(std::to_string(payload_bytes)).push_back('\n');
    return static_cast<bool>(out << row);
}

// The families report of bundle tables, as the document rebuilt from them would give it: every
// file is a member of the stream it names, and a stream id names the first stream record whose id
// reads the same in the document.
void families_of_bundle_tables(const LoadedArchive& archive, const fs::path& archive_path, std::ostream& out) {
    const P7BManifest& tables = *archive.bundle_tables;
    std::unordered_map<std::uint64_t, const P7BStreamRecord*> stream_of_id;
    stream_of_id.reserve(tables.streams.size());
    for (const P7BStreamRecord& stream : tables.streams)
        stream_of_id.try_emplace(p7b_document_number(stream.payload_stream_id), &stream);

    FamilyWalk walk;
    for (const P7BFileRecord& file : tables.files) {
        refuse_control_bytes(tables.canonical_path(file));
        FamilyTotals& totals =
            walk.count(std::string(tables.selected_family(file)), p7b_document_number(file.original_size));
        const std::uint64_t stream_id = p7b_document_number(file.payload_stream_id);
        totals.stream_ids.insert(stream_id);
        if (const auto stream = stream_of_id.find(stream_id); stream != stream_of_id.end())
            totals.methods.insert(stream->second->method);
    }

    print_family_header(archive, archive_path, escape_control_bytes(P7B_MANIFEST_VARIANT),
                        escape_control_bytes(P7B_MANIFEST_ENCODING), walk, out);
    for (const auto& [family, totals] : walk.families) {
        std::uint64_t payload_bytes = 0;
        for (const std::uint64_t stream_id : totals.stream_ids)
            if (const auto stream = stream_of_id.find(stream_id); stream != stream_of_id.end())
                payload_bytes += p7b_document_number(stream->second->encoded_size);
        if (!print_family_row(family, totals, payload_bytes, out)) return;
    }
}

}  // namespace

void run_list(const fs::path& archive_path, std::ostream& out) {
    // A bundle manifest is listed from its tables; no document of a million entries is built.
    const LoadedArchive archive = read_archive_timed(archive_path, nullptr, ManifestForm::bundle_tables);
    out << LIST_HEADER;
    if (archive.bundle_tables) {
        list_bundle_rows(*archive.bundle_tables, out);
        return;
    }
    const Json& manifest = archive.manifest;

    StreamDirectory streams(manifest);
    std::string row;
    for (const Json& entry : json_as_array(json_at(manifest, key::file_table))) {
        row.clear();
        const std::string& path = json_as_string_ref(json_at(entry, key::canonical_path));
        refuse_control_bytes(path);
        append_path_field(row, path);
        row.push_back(',');
        row.append(std::to_string(manifest_u64(entry, key::original_file_size))).push_back(',');
        append_csv_field(row, json_as_string_ref(json_at(entry, key::file_sha256)));
        row.push_back(',');
        append_csv_field(row, file_entry_family(entry));
        row.push_back(',');
        const Json* stream = nullptr;
        if (const Json* stream_id = bundle_stream_id_of(entry))
            stream = streams.find(manifest_u64_value(*stream_id, key::bundle_payload_stream_id));
        append_csv_field(row, stream ? std::string_view(json_as_string_ref(json_at(*stream, key::method_id)))
                                     : CHUNKED_METHOD);
        row.push_back('\n');
        if (!(out << row)) return;
    }
}

void run_inspect(const fs::path& archive_path, std::ostream& out) {
    // A bundle manifest is counted from its tables: the document of a million files would cost
    // ten times what the list report holds for the same archive.
    const LoadedArchive archive = read_archive_timed(archive_path, nullptr, ManifestForm::bundle_tables);
    if (archive.bundle_tables) {
        inspect_bundle_counts(*archive.bundle_tables, out);
    } else {
        inspect_document_counts(archive.manifest, out);
    }
    out << "manifest_bytes=" << archive.manifest_bytes.size() << '\n';
    out << "payload_bytes=" << archive.payload_bytes.size() << '\n';
    out << "sha256_original=" << archive.sha256_original << '\n';
    out << "compression_plan_hash=" << archive.compression_plan_hash << '\n';
}

void run_inspect_families(const fs::path& archive_path, std::ostream& out) {
    // A bundle manifest is totalled from its tables, as the list report reads them.
    const LoadedArchive archive = read_archive_timed(archive_path, nullptr, ManifestForm::bundle_tables);
    if (archive.bundle_tables) {
        families_of_bundle_tables(archive, archive_path, out);
        return;
    }
    const Json& manifest = archive.manifest;

    // The whole file table is read before the first line.
    FamilyWalk walk;
    StreamDirectory streams(manifest);
    for (const Json& entry : json_as_array(json_at(manifest, key::file_table))) {
        refuse_control_bytes(json_as_string_ref(json_at(entry, key::canonical_path)));
        const std::string family = file_entry_family(entry);
        FamilyTotals& totals = walk.count(family, manifest_u64(entry, key::original_file_size));
        if (const Json* stream_id_value = bundle_stream_id_of(entry)) {
            const std::uint64_t stream_id = manifest_u64_value(*stream_id_value, key::bundle_payload_stream_id);
            totals.stream_ids.insert(stream_id);
            if (const Json* stream = streams.find(stream_id))
                totals.methods.insert(json_as_string_ref(json_at(*stream, key::method_id)));
        }
    }

    print_family_header(archive, archive_path, report_member(manifest, key::variant, DEFAULT_VARIANT),
                        report_member(manifest, key::manifest_encoding, DEFAULT_MANIFEST_ENCODING), walk, out);
    for (const auto& [family, totals] : walk.families) {
        // A stream shared by several files of the family counts once.
        std::uint64_t payload_bytes = 0;
        for (const std::uint64_t stream_id : totals.stream_ids)
            if (const Json* stream = streams.find(stream_id))
                payload_bytes += manifest_u64(*stream, key::encoded_byte_count);
        if (!print_family_row(family, totals, payload_bytes, out)) return;
    }
}

}  // namespace vurn
