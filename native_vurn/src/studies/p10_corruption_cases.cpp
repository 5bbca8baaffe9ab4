// The sixteen hardening cases: the byte builders (container damage), the future-version builder,
// the manifest mutations resealed as JSON archives, and the runner that attempts each restore and
// looks for anything it wrote. Cases run one after another: the escape probe is shared by all.
#include "studies/p10_corruption_cases.hpp"

#include <exception>
#include <system_error>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_manifest_keys.hpp"
#include "format/byte_encodings.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "harness/golden_archives.hpp"
#include "platform/path_status.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Offsets of the container: the two length fields of the header, and where the manifest begins.
constexpr std::uint64_t MANIFEST_LENGTH_OFFSET = 13;
constexpr std::uint64_t PAYLOAD_LENGTH_OFFSET = 21;
// The byte of a bundle manifest after its 8-byte magic: the version varint.
constexpr std::size_t BUNDLE_MANIFEST_VERSION_OFFSET = 8;
constexpr std::uint64_t TRUNCATED_TAIL_BYTES = 32;
constexpr std::uint64_t CORRUPTED_MANIFEST_BYTE = 128;  // the fourth manifest byte, inside its magic

// Row `index` of the named table of the manifest, as an object. Member access inserts null for a
// missing table, which then fails the array test, as for any member of the wrong kind.
JsonObject& table_row(Json& manifest, std::string_view table, std::size_t index) {
    JsonArray& rows = json_as_array(json_as_object(manifest)[std::string(table)]);
    if (index >= rows.size()) fail(corruption_base_too_small_message(table, index + 1, rows.size()));
    return json_as_object(rows[index]);
}

JsonObject& first_file(Json& manifest) { return table_row(manifest, manifest_key::file_table, 0); }

Bytes inverted_at(const Bytes& bytes, std::uint64_t offset) {
    if (offset >= bytes.size()) fail(corruption_base_too_small_message("archive bytes", offset + 1, bytes.size()));
    Bytes copy = bytes;
    copy[offset] = static_cast<std::uint8_t>(~copy[offset]);
    return copy;
}

fs::path write_case(const fs::path& path, ByteView bytes) {
    write_binary_file(path, bytes);
    return path;
}

fs::path build_truncated_archive(const Bytes& bytes, const fs::path& folder) {
    const std::size_t kept = bytes.size() > TRUNCATED_TAIL_BYTES ? bytes.size() - TRUNCATED_TAIL_BYTES : 0;
    return write_case(folder / "truncated.vurn", ByteView(bytes).first(kept));
}

fs::path build_corrupted_header_archive(const Bytes& bytes, const fs::path& folder) {
    return write_case(folder / "corrupted_header.vurn", inverted_at(bytes, 0));
}

fs::path build_corrupted_footer_archive(const Bytes& bytes, const fs::path& folder) {
    // Each length alone is at most the file size (the base was validated), so the sum cannot wrap.
    const std::uint64_t footer = CONTAINER_HEADER_SIZE + read_u64le_at(bytes, MANIFEST_LENGTH_OFFSET) +
                                 read_u64le_at(bytes, PAYLOAD_LENGTH_OFFSET);
    return write_case(folder / "corrupted_footer.vurn", inverted_at(bytes, footer));
}

fs::path build_corrupted_manifest_archive(const Bytes& bytes, const fs::path& folder) {
    return write_case(folder / "corrupted_manifest.vurn", inverted_at(bytes, CORRUPTED_MANIFEST_BYTE));
}

fs::path build_corrupted_payload_archive(const Bytes& bytes, const fs::path& folder) {
    const std::uint64_t payload = CONTAINER_HEADER_SIZE + read_u64le_at(bytes, MANIFEST_LENGTH_OFFSET);
    return write_case(folder / "corrupted_payload.vurn", inverted_at(bytes, payload));
}

// A consistent new container around the base manifest bytes with a version no reader knows.
fs::path build_unknown_manifest_version_archive(const LoadedArchive& base, const fs::path& folder) {
    Bytes manifest = base.manifest_bytes;
    if (manifest.size() <= BUNDLE_MANIFEST_VERSION_OFFSET)
        fail(corruption_base_too_small_message("manifest bytes", BUNDLE_MANIFEST_VERSION_OFFSET + 1, manifest.size()));
    manifest[BUNDLE_MANIFEST_VERSION_OFFSET] = FUTURE_MANIFEST_VERSION;
    const fs::path path = folder / "unknown_manifest_version.vurn";
    write_container(path, manifest, base.payload_bytes, base.sha256_original, base.compression_plan_hash,
                    MANIFEST_FLAG_P7B);
    return path;
}

// The base manifest with the edit, resealed in a valid JSON-manifest container, so that every
// container check passes and the restore meets the edit.
fs::path build_mutated_manifest_archive(const LoadedArchive& base, const fs::path& path, ManifestMutation mutation) {
    Json manifest = base.manifest;
    mutation(manifest);
    return reseal_archive_with_json_manifest(base, path, manifest);
}

// The restore a user would run on the case archive: one file through extract-file, or the whole
// archive read, indexed and restored with writing.
void attempt_case_extraction(const CorruptionCase& corruption_case, const fs::path& archive, const fs::path& folder) {
    if (corruption_case.single_file) {
        extract_file_command(archive, corruption_case.member_path, case_single_output(folder, corruption_case.case_id));
        return;
    }
    const LoadedArchive loaded = read_archive_timed(archive);
    const ArchiveIndex index = build_archive_index(loaded);
    decode_archive_files(loaded, index, case_extract_folder(folder, corruption_case.case_id), true);
}

// A folder with at least one entry, or a regular file of non-zero size; links are not followed.
bool holds_something(const fs::path& path) {
    const PathStatus status = path_status(path, LastLink::keep);
    if (status.kind == PathKind::folder) return !empty_at(path);
    if (status.kind == PathKind::regular) return status.size > 0;
    return status.kind != PathKind::missing;
}

bool entry_at(const fs::path& path) { return path_status(path, LastLink::keep).kind != PathKind::missing; }

bool unsafe_write_detected(const fs::path& folder, std::string_view case_id) {
    return entry_at(folder / P10_ESCAPE_PROBE_NAME) || entry_at(case_single_output(folder, case_id)) ||
           holds_something(case_extract_folder(folder, case_id));
}

}  // namespace

std::string corruption_base_too_small_message(std::string_view table, std::size_t needed, std::size_t present) {
    return std::string(MSG_CORRUPTION_BASE_TOO_SMALL) + std::to_string(needed) + " " + std::string(table) +
           " rows; it has " + std::to_string(present);
}

void mutate_unknown_method_id(Json& manifest) {
    table_row(manifest, manifest_key::payload_stream_directory, 0)[std::string(manifest_key::method_id)] =
        "UNKNOWN_METHOD";
}

void mutate_wrong_sha(Json& manifest) {
    first_file(manifest)[std::string(manifest_key::file_sha256)] = std::string(64, '0');
}

void mutate_duplicate_path(Json& manifest) {
    table_row(manifest, manifest_key::file_table, 1);  // both rows exist before either is touched
    const Json path = first_file(manifest)[std::string(manifest_key::canonical_path)];
    table_row(manifest, manifest_key::file_table, 1)[std::string(manifest_key::canonical_path)] = path;
}

void mutate_absolute_path(Json& manifest) {
    first_file(manifest)[std::string(manifest_key::canonical_path)] = HOSTILE_ABSOLUTE_PATH;
}

void mutate_path_traversal(Json& manifest) {
    first_file(manifest)[std::string(manifest_key::canonical_path)] = HOSTILE_TRAVERSAL_PATH;
}

void mutate_windows_reserved_name(Json& manifest) {
    first_file(manifest)[std::string(manifest_key::canonical_path)] = HOSTILE_RESERVED_PATH;
}

std::string hostile_too_long_path() { return "long/" + std::string(245, 'a') + ".txt"; }

void mutate_too_long_path(Json& manifest) {
    first_file(manifest)[std::string(manifest_key::canonical_path)] = hostile_too_long_path();
}

void mutate_wrong_bundle_offset(Json& manifest) {
    first_file(manifest)[std::string(manifest_key::bundle_offset)] = HOSTILE_BUNDLE_OFFSET;
}

void mutate_empty_file_sha_guard(Json& manifest) {
    first_file(manifest)[std::string(manifest_key::original_file_size)] = 0.0;
}

CorruptionBase read_corruption_base(const fs::path& base_archive) {
    CorruptionBase base;
    base.archive = read_archive(base_archive);
    base.bytes = read_file_bytes(base_archive);
    return base;
}

std::string first_member_path(const Json& manifest) {
    const JsonArray& files = json_as_array(json_at(manifest, manifest_key::file_table));
    if (files.empty()) fail(corruption_base_too_small_message(manifest_key::file_table, 1, 0));
    return json_as_string(json_at(files[0], manifest_key::canonical_path));
}

std::vector<CorruptionCase> make_corruption_cases(const CorruptionBase& base, const fs::path& case_folder) {
    const Bytes& bytes = base.bytes;
    const LoadedArchive& archive = base.archive;
    const fs::path folder = case_folder;
    auto byte_case = [&](std::string id, fs::path (*build)(const Bytes&, const fs::path&)) {
        return CorruptionCase{std::move(id), [&bytes, folder, build] { return build(bytes, folder); }, false, {}};
    };
    auto mutation_case = [&](std::string id, ManifestMutation mutation) {
        const fs::path path = folder / (id + ".vurn");
        return CorruptionCase{
            std::move(id),
            [&archive, path, mutation] { return build_mutated_manifest_archive(archive, path, mutation); },
            false,
            {}};
    };
    std::vector<CorruptionCase> cases;
    cases.push_back(byte_case("truncated_archive", build_truncated_archive));
    cases.push_back(byte_case("corrupted_header", build_corrupted_header_archive));
    cases.push_back(byte_case("corrupted_footer", build_corrupted_footer_archive));
    cases.push_back(byte_case("corrupted_manifest", build_corrupted_manifest_archive));
    cases.push_back(byte_case("corrupted_payload", build_corrupted_payload_archive));
    cases.push_back({"unknown_manifest_version",
                     [&archive, folder] { return build_unknown_manifest_version_archive(archive, folder); },
                     false,
                     {}});
    cases.push_back(mutation_case("unknown_method_id", mutate_unknown_method_id));
    cases.push_back(mutation_case("wrong_sha", mutate_wrong_sha));
    cases.push_back(mutation_case("duplicate_path", mutate_duplicate_path));
    cases.push_back(mutation_case("absolute_path", mutate_absolute_path));
    cases.push_back(mutation_case("path_traversal", mutate_path_traversal));
    cases.push_back(mutation_case("windows_reserved_name", mutate_windows_reserved_name));
    cases.push_back(mutation_case("too_long_path", mutate_too_long_path));
    cases.push_back(mutation_case("wrong_bundle_offset", mutate_wrong_bundle_offset));
    cases.push_back(mutation_case("empty_file_sha_guard", mutate_empty_file_sha_guard));
    // The member comes from the base manifest, not from the case archive, which hides it.
    CorruptionCase single = mutation_case("single_file_wrong_bundle_offset", mutate_wrong_bundle_offset);
    single.single_file = true;
    single.member_path = first_member_path(archive.manifest);
    cases.push_back(std::move(single));
    return cases;
}

fs::path case_extract_folder(const fs::path& case_folder, std::string_view case_id) {
    return case_folder / ("extract_" + std::string(case_id));
}

fs::path case_single_output(const fs::path& case_folder, std::string_view case_id) {
    return case_folder / ("single_" + std::string(case_id) + ".bin");
}

bool call_expecting_failure(const std::function<void()>& call, std::string& message) {
    try {
        call();
    } catch (const std::exception& error) {
        message = error.what();
        return true;
    }
    return false;
}

void run_corruption_case(CaseTally& tally, const CorruptionCase& corruption_case) {
    ++tally.total;
    const fs::path archive = corruption_case.build_archive();
    const fs::path& folder = tally.case_folder;
    const fs::path extract = case_extract_folder(folder, corruption_case.case_id);
    const fs::path single = case_single_output(folder, corruption_case.case_id);
    remove_work_path(extract);
    remove_work_path(single);

    std::string error;
    const bool threw =
        call_expecting_failure([&] { attempt_case_extraction(corruption_case, archive, folder); }, error);
    const bool unsafe = unsafe_write_detected(folder, corruption_case.case_id);
    const bool passed = threw && !unsafe;
    if (passed) ++tally.passed;
    tally.matrix->add_row(corruption_case.case_id + "," + std::string(CORRUPTION_EXPECTED) + "," +
                          std::string(threw ? CORRUPTION_FAILED_CLEANLY : CORRUPTION_UNEXPECTED_SUCCESS) + "," +
                          std::string(bool_text(passed)) + "," + csv_escape(error) + "," +
                          std::string(bool_text(unsafe)) + "," + std::string(CORRUPTION_NOTES));
}

CaseCounts run_p10_corruption_cases(const fs::path& output, const CorruptionBase& base) {
    StudyCsv matrix(output / P10_CORRUPTION_MATRIX_NAME, P10_CORRUPTION_MATRIX_HEADER);
    const fs::path case_folder = output / P10_CORRUPTION_CASES_DIR;
    remove_work_path(case_folder);
    make_output_folder(case_folder);

    CaseTally tally{case_folder, &matrix, 0, 0};
    for (const CorruptionCase& corruption_case : make_corruption_cases(base, case_folder))
        run_corruption_case(tally, corruption_case);
    return {tally.total, tally.passed};
}

}  // namespace vurn
