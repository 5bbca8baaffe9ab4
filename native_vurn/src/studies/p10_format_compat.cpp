// The five format-compatibility checks and their matrix. The checks touch separate files (two
// restores into folders of their own, two packs into archives of their own, one digest), so they
// run side by side; each row is written in table order once all have answered.
#include "studies/p10_format_compat.hpp"

#include <exception>

#include "format/archive_decoders.hpp"
#include "format/text_fields.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "harness/study_files.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "platform/path_status.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t V2_COMPAT_THRESHOLD = 4096;

// Restores the archive into a folder of this phase's own (emptied first) and returns the digest.
std::string restore_digest(const fs::path& archive, const fs::path& folder) {
    remove_work_path(folder);
    std::string digest;
    extract_archive_to_dir(archive, folder, &digest);
    return digest;
}

bool check_compact_v1_golden_decode(const FormatCompatInputs& in) {
    if (!exists_at(in.compact_archive)) return false;
    const std::string digest = restore_digest(in.compact_archive, in.output / P10_FORMAT_DECODED_DIR / "compact_v1");
    return digest.size() == 64 && digest == in.compact_digest;
}

// The default bundle options write a version-2 bundle manifest; the packer's own full restore
// answers whether it reads back.
bool check_p7b_v2_compat_pack(const FormatCompatInputs& in) {
    BundleOptions options = init_bundle_options();
    options.small_file_threshold = V2_COMPAT_THRESHOLD;
    return pack_p7b_archive_scheduled(in.v2_dataset.root, in.output / P10_ARCHIVES_DIR / "p7b_v2_compat.vurn", options,
                                      "original", true, nullptr)
        .decoded_ok;
}

bool check_p9_v3_decode(const FormatCompatInputs& in) {
    return restore_digest(in.base_archive, in.output / P10_FORMAT_DECODED_DIR / "p9_v3") ==
           in.base->archive.sha256_original;
}

bool check_default_auto_mixed_pack(const FormatCompatInputs& in) {
    return pack_p7b_archive_scheduled(in.default_profile_dataset.root,
                                      in.output / P10_ARCHIVES_DIR / "p10_default_auto_mixed.vurn",
                                      make_pack_folder_options(PROFILE_AUTO_MIXED), "original", true, nullptr)
        .decoded_ok;
}

// The plan hash names the logical plan; the digest of the file names its bytes. The base was read
// whole and validated from this very file.
bool check_semantic_vs_container_hash(const FormatCompatInputs& in) {
    const std::string& plan_hash = in.base->archive.compression_plan_hash;
    if (plan_hash.empty()) return false;
    return sha256_hex_bytes(in.base->bytes) != plan_hash;
}

}  // namespace

std::vector<FormatCompatCase> make_format_compat_cases(const FormatCompatInputs& inputs) {
    const FormatCompatInputs* in = &inputs;
    const fs::path archives = inputs.output / P10_ARCHIVES_DIR;
    return {
        {"compact_manifest_v1", inputs.compact_archive, "compact-v1",
         [in] { return check_compact_v1_golden_decode(*in); }, "compact_manifest_v1_reader_policy"},
        {"p7b_manifest_v2", archives / "p7b_v2_compat.vurn", "p7b-bundle-varint-v2",
         [in] { return check_p7b_v2_compat_pack(*in); }, "legacy_P7B_v2_selected_family_fallback_policy"},
        {"p9_manifest_v3", inputs.base_archive, "p7b-bundle-varint-v3", [in] { return check_p9_v3_decode(*in); },
         "default_P9_manifest_v3_with_selected_family_and_reason"},
        {"default_pack_folder_profile", archives / "p10_default_auto_mixed.vurn", "policy",
         [in] { return check_default_auto_mixed_pack(*in); },
         "P10D_default_pack_folder_profile_is_auto_mixed_after_hardening_gate"},
        {"semantic_vs_container_hash", inputs.base_archive, "policy",
         [in] { return check_semantic_vs_container_hash(*in); },
         "semantic_plan_hash_is_logical_plan_container_bytes_hash_is_physical_archive"},
    };
}

FormatCompatOutcome run_format_compat_check(const std::function<bool()>& check) {
    FormatCompatOutcome outcome{false, std::string(FORMAT_COMPAT_FAILED)};
    try {
        outcome.ok = check();
        outcome.actual = outcome.ok ? FORMAT_COMPAT_PASSED : FORMAT_COMPAT_FAILED;
    } catch (const std::exception& error) {
        outcome.ok = false;
        outcome.actual = error.what();
    }
    return outcome;
}

std::string format_compat_row(const FormatCompatCase& row, const FormatCompatOutcome& outcome) {
    return row.case_id + "," + row.archive_path.generic_string() + "," + row.manifest_encoding + "," +
           std::string(FORMAT_COMPAT_EXPECTED) + "," + csv_escape(outcome.actual) + "," +
           std::string(bool_text(outcome.ok)) + "," + csv_escape(row.notes);
}

CaseCounts run_p10_format_compat(const FormatCompatInputs& inputs) {
    StudyCsv matrix(inputs.output / P10_FORMAT_MATRIX_NAME, P10_FORMAT_MATRIX_HEADER);
    make_output_folder(inputs.output / P10_ARCHIVES_DIR);
    const std::vector<FormatCompatCase> rows = make_format_compat_cases(inputs);
    std::vector<FormatCompatOutcome> outcomes(rows.size());
    parallel_for(rows.size(), [&](std::size_t i) { outcomes[i] = run_format_compat_check(rows[i].check); });

    CaseCounts counts;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ++counts.total;
        if (outcomes[i].ok) ++counts.passed;
        matrix.add_row(format_compat_row(rows[i], outcomes[i]));
    }
    return counts;
}

}  // namespace vurn
