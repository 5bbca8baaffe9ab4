// The inspect/extract study. It answers the questions of the inspect, why and list reports from
// the manifest itself (one index per archive, built once), restores four representative files and
// the whole mixed tree, and names the method of every file of the negative archive.
#include "studies/p9c_inspect_extract.hpp"

#include <array>
#include <iostream>
#include <string>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_manifest_keys.hpp"
#include "format/bundle_manifest.hpp"
#include "format/container.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "harness/cache_identity.hpp"
#include "harness/manifest_values.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"
#include "harness/study_files.hpp"
#include "platform/path_status.hpp"
#include "platform/report_text.hpp"
#include "studies/ci_fast.hpp"
#include "studies/p9_auto_mixed.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Checks two archives that the auto-mixed study leaves behind, the original-order packs of the
// mixed and the negative dataset. Both are loaded once, and the checks then run in turn, adding
// rows to the inspect or extract CSV and recording their outcome in Acceptance. A failed
// comparison does not stop the later checks; the flags are read together at the end, for the
// summary and the final failure. The archives must exist before run_p9c_checks is called.
constexpr std::string_view INSPECT_HEADER = "archive_id,command,target_path,expected,actual,passed,notes";
constexpr std::string_view P9C_EXTRACT_HEADER = "archive_id,operation,path,output,expected_sha,actual_sha,passed,notes";

constexpr std::string_view MEDIA_FAMILY = "already_compressed_or_media_store";
constexpr std::string_view HIGH_ENTROPY_FAMILY = "high_entropy_guarded_store";
constexpr std::string_view STORE_METHOD = "STORE";
constexpr std::string_view MISSING = "missing";
constexpr std::string_view PRESENT = "present";
// A manifest written before the packer recorded its reasons says so in place of one.

struct RepresentativeCase {
    // The path is the key for the manifest lookup and has to match it exactly; the why, extract
    // and list checks all use it. The family is the value the manifest must give for that path.
    std::string_view path;
    std::string_view family;
    std::string_view role;
};
constexpr std::array<RepresentativeCase, 4> CASES = {{
    {"media/image_0.jpg", MEDIA_FAMILY, "media_STORE_file"},
    {"project/src/component_0.js", "small_text_project_bundle", "small_text_project_bundle_file"},
    {"logs/app_0.log", "large_text_solid", "large_text_solid_file"},
    {"generic/asset_0.dat", "generic_qdx", "generic_qdx_file"},
}};
// The families of the four cases above, so the mixed tree needs at least one file in each.
// HIGH_ENTROPY_FAMILY is not asked for here and matters only to the negative archive.
constexpr std::array<std::string_view, 4> INSPECTED_FAMILIES = {MEDIA_FAMILY, "small_text_project_bundle",
                                                                "large_text_solid", "generic_qdx"};

struct Acceptance {
    // Flags start true and are and-ed with each result, so one failed case keeps a flag false
    // whatever follows. full_extract is the exception: it rests on one comparison and is simply
    // assigned.
    bool families = true;
    bool why = true;
    bool list = true;
    bool full_extract = true;
    bool extract_file = true;
    bool negative = true;
    bool all() const { return families && why && list && full_extract && extract_file && negative; }
};

std::string mixed_id() { return std::string(P9_MIXED_DATASET); }

void check_families(const Json& manifest, StudyCsv& inspect, Acceptance& acceptance) {
    TotalMap counts;
    TotalMap bytes;
    for (const Json& entry : json_as_array(json_at(manifest, manifest_key::file_table))) {
        const std::string label = file_entry_family(entry);
        counts[label] += 1;
        // A new family starts at 0 through operator[]. The sizes come from the manifest, and a
        // plain unsigned sum would wrap without notice, hence the checked add.
        bytes[label] = manifest_checked_add(bytes[label], manifest_u64(entry, manifest_key::original_file_size),
                                            manifest_key::original_file_size);
    }
    for (std::string_view family : INSPECTED_FAMILIES) {
        const auto count = counts.find(std::string(family));
        // Presence goes by the number of files, not by bytes: three empty files give
        // family_count=3;input_bytes=0 and still pass. An absent family gets a row too, with
        // zeros.
        const std::uint64_t files = count == counts.end() ? 0 : count->second;
        const std::uint64_t total = files == 0 ? 0 : bytes[std::string(family)];
        const bool present = files != 0;
        acceptance.families = acceptance.families && present;
        inspect.add_row(csv_row({mixed_id(), "--inspect --families", family, PRESENT, present ? PRESENT : MISSING,
                                 bool_text(present),
                                 "family_count=" + std::to_string(files) + ";input_bytes=" + std::to_string(total)}));
    }
}

void check_why(const Json* entry, const RepresentativeCase& c, StudyCsv& inspect, Acceptance& acceptance) {
    // entry is null when the path is not in the manifest; family and reason then read as missing,
    // and the row is still written, with passed false.
    const std::string family = entry ? file_entry_family(*entry) : std::string(MISSING);
    const std::string reason =
        entry ? metadata_flag_or(*entry, manifest_key::selection_reason, std::string(MISSING)) : std::string(MISSING);
    // The right family is not enough: the manifest must also record a reason. An entry without one
    // gives the fallback word, and the legacy text counts as no reason either.
    const bool passed = entry && family == c.family && reason != P7B_LEGACY_REASON && reason != MISSING;
    acceptance.why = acceptance.why && passed;
    inspect.add_row(csv_row({mixed_id(), "--inspect --why", c.path, c.family, family, bool_text(passed),
                             "role=" + std::string(c.role) + ";reason=" + reason}));
}

void check_extract_file(const LoadedArchive& archive, const ArchiveIndex& index, const Json* entry,
                        const RepresentativeCase& c, const fs::path& files_folder, StudyCsv& extract,
                        Acceptance& acceptance) {
    if (entry == nullptr) {
        acceptance.extract_file = false;
        extract.add_row(csv_row({mixed_id(), "extract-file", c.path, MISSING, MISSING, MISSING, "false", c.role}));
        return;
    }
    const Bytes restored = decode_archive_file(archive, index, *entry);
    const fs::path target = files_folder / sanitize_file_name(c.path);
    // A fresh file in place of whatever is there, never written through a link.
    write_report_text(target, std::string_view(reinterpret_cast<const char*>(restored.data()), restored.size()));
    // Hashed from the file read back from disk, so a fault in writing shows up as well as one in
    // decoding. The expected value is the one the manifest records for the entry.
    const std::string actual = sha256_hex_bytes(read_file_bytes(target));
    const std::string expected = json_as_string(json_at(*entry, manifest_key::file_sha256));
    const bool passed = actual == expected;
    acceptance.extract_file = acceptance.extract_file && passed;
    extract.add_row(csv_row(
        {mixed_id(), "extract-file", c.path, target.generic_string(), expected, actual, bool_text(passed), c.role}));
}

void check_negative(const LoadedArchive& archive, StudyCsv& inspect, Acceptance& acceptance) {
    StreamMethodLookup methods(archive.manifest, MISSING_STREAM_NAME);
    std::uint64_t guarded = 0;
    std::uint64_t total = 0;
    for (const Json& entry : json_as_array(json_at(archive.manifest, manifest_key::file_table))) {
        const std::string family = file_entry_family(entry);
        const std::string method = methods.method_of(entry);
        // Both parts are needed: a media file in a stream with another method fails, and so does a
        // STORE file of another family. The loop goes on after a failure so that the count is
        // complete; 5 guarded files of 6 give guarded_store_files=5/6 and a false flag.
        const bool is_guarded = (family == MEDIA_FAMILY || family == HIGH_ENTROPY_FAMILY) && method == STORE_METHOD;
        if (is_guarded) ++guarded;
        acceptance.negative = acceptance.negative && is_guarded;
        ++total;
    }
    inspect.add_row(csv_row({P9_NEGATIVE_DATASET, "negative_guard", "*", "guarded_store",
                             "guarded_store_files=" + std::to_string(guarded) + "/" + std::to_string(total),
                             bool_text(acceptance.negative), "negative_profile_not_forced_into_structure"}));
}

std::string_view verdict(bool flag) { return flag ? "passed" : "failed"; }

std::string p9c_summary_text(const Acceptance& a, const fs::path& inspect, const fs::path& extract) {
    std::string text = "# Native VURN P9C Inspect / Explain / Extract UX\n\n";
    text += std::string(a.all() ? STATUS_PASSED : STATUS_ATTENTION) + "\n\n";
    text +=
        "P9C turns auto-mixed from a benchmark mode into an inspectable archive workflow. It keeps the P9 claim "
        "narrow: deterministic plan, inspectable family manifest, per-file restore, schedule-stable hash, and clean "
        "negative controls.\n\n";
    text += "## Acceptance\n\n";
    text += "- CI-fast gate: `passed`\n";
    text += "- P9 auto-mixed gate: `passed`\n";
    text += "- inspect families: `" + std::string(verdict(a.families)) + "`\n";
    text += "- why representative files: `" + std::string(verdict(a.why)) + "`\n";
    text += "- list representative files: `" + std::string(verdict(a.list)) + "`\n";
    text += "- full extract SHA: `" + std::string(verdict(a.full_extract)) + "`\n";
    text += "- extract-file representative cases: `" + std::string(verdict(a.extract_file)) + "`\n";
    text += "- negative profile guarded/store-like: `" + std::string(verdict(a.negative)) + "`\n\n";
    text += "## Representative why cases\n\n";
    // These four lines are fixed text that mirrors CASES; a case changed there has to be changed
    // here too.
    text += "- `media/image_0.jpg` -> already-compressed/media STORE guard\n";
    text += "- `project/src/component_0.js` -> small text project bundle\n";
    text += "- `logs/app_0.log` -> large text solid\n";
    text += "- `generic/asset_0.dat` -> generic QDX fallback\n\n";
    text += "Raw outputs:\n\n";
    text += "- `" + inspect.generic_string() + "`\n";
    text += "- `" + extract.generic_string() + "`\n";
    return text;
}

}  // namespace

void run_p9c_inspect_extract(const fs::path& output, const fs::path& input, const fs::path& oracle_plan) {
    make_output_folder(output);
    run_ci_fast(input, output, oracle_plan);
    // Has to come before the checks, since it writes the archives they read. It ends in fail()
    // when its own acceptance does not hold, so the checks follow only a pass.
    run_p9_auto_mixed(output, input, oracle_plan);
    run_p9c_checks(output);
}

void run_p9c_checks(const fs::path& output) {
    const fs::path mixed_path = p9_schedule_archive_path(output, P9_MIXED_DATASET, ORIGINAL_ORDER_SCHEDULE);
    const fs::path negative_path = p9_schedule_archive_path(output, P9_NEGATIVE_DATASET, ORIGINAL_ORDER_SCHEDULE);
    // Both archives are looked for before the old extract folder is removed, so a missing one
    // leaves the earlier results in place.
    if (!exists_at(mixed_path)) fail(std::string(MSG_P9C_MISSING_MIXED));
    if (!exists_at(negative_path)) fail(std::string(MSG_P9C_MISSING_NEGATIVE));

    const fs::path extract_root = output / P9C_EXTRACT_DIR;
    remove_work_path(extract_root);
    make_output_folder(extract_root / P9C_FILES_DIR);
    const fs::path inspect_path = output / P9C_INSPECT_MATRIX_NAME;
    const fs::path extract_path = output / P9C_EXTRACT_MATRIX_NAME;
    const fs::path summary_path = output / P9C_SUMMARY_NAME;
    StudyCsv inspect(inspect_path, INSPECT_HEADER);
    StudyCsv extract(extract_path, P9C_EXTRACT_HEADER);

    const LoadedArchive mixed = read_archive(mixed_path);
    const LoadedArchive negative = read_archive(negative_path);
    // Built once for the mixed archive and used for the four single files and the full restore.
    // The negative archive needs none, as its check reads only the manifest.
    const ArchiveIndex index = build_archive_index(mixed);
    Acceptance acceptance;

    check_families(mixed.manifest, inspect, acceptance);
    for (const RepresentativeCase& c : CASES) {
        const Json* entry = find_file_entry(mixed.manifest, std::string(c.path));
        check_why(entry, c, inspect, acceptance);
        check_extract_file(mixed, index, entry, c, extract_root / P9C_FILES_DIR, extract, acceptance);
    }

    const fs::path full_folder = extract_root / P9C_FULL_DIR;
    // The returned digest is compared with the one the archive itself carries. The comparison with
    // the source tree was made in the auto-mixed study, which restored the same archive.
    const std::string restored = decode_archive_files(mixed, index, full_folder, true);
    acceptance.full_extract = restored == mixed.sha256_original;
    extract.add_row(csv_row({mixed_id(), "extract-full", "*", full_folder.generic_string(), mixed.sha256_original,
                             restored, bool_text(acceptance.full_extract), "full_tree_restore"}));

    // The four lookups share one row. After the first miss the && skips the remaining lookups,
    // which could not change the result.
    for (const RepresentativeCase& c : CASES)
        acceptance.list = acceptance.list && find_file_entry(mixed.manifest, std::string(c.path)) != nullptr;
    inspect.add_row(csv_row({mixed_id(), "--list", "representative_paths", PRESENT, acceptance.list ? PRESENT : MISSING,
                             bool_text(acceptance.list), "list_manifest_lookup"}));

    check_negative(negative, inspect, acceptance);

    write_report_text(summary_path, p9c_summary_text(acceptance, inspect_path, extract_path));
    // The summary is written first, so a failed run still shows which check failed; the lines
    // below are printed only when every flag held.
    if (!acceptance.all()) fail(std::string(MSG_P9C_ACCEPTANCE_FAILED));
    std::cout << "p9c_inspect_extract_ok=true\n"
              << "inspect_matrix=" << report_path_text(inspect_path) << "\n"
              << "extract_matrix=" << report_path_text(extract_path) << "\n"
              << "summary=" << report_path_text(summary_path) << "\n";
}

}  // namespace vurn
