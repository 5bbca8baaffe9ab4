// The format-compatibility rows of the hardening gate: every manifest encoding still written
// (compact version 1, bundle versions 2 and 3) is read and restored, the default pack-folder
// profile packs and restores, and an archive's semantic plan hash is not the digest of its bytes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corpora/corpus_primitives.hpp"
#include "format/container.hpp"
#include "studies/p10_corruption_cases.hpp"

namespace vurn {

inline constexpr std::string_view P10_FORMAT_MATRIX_NAME = "native_vurn_p10_format_compat_matrix.csv";
inline constexpr std::string_view P10_FORMAT_MATRIX_HEADER =
    "case_id,archive_path,manifest_encoding,expected,actual,passed,notes";
inline constexpr std::string_view P10_ARCHIVES_DIR = "p10_archives";
inline constexpr std::string_view P10_FORMAT_DECODED_DIR = "p10_format_decoded";
inline constexpr std::string_view FORMAT_COMPAT_EXPECTED = "read_decode_ok";
inline constexpr std::string_view FORMAT_COMPAT_PASSED = "passed";
inline constexpr std::string_view FORMAT_COMPAT_FAILED = "failed";

// One row: the archive it is about, the encoding it names, and the check that answers it.
struct FormatCompatCase {
    std::string case_id;
    std::filesystem::path archive_path;
    std::string manifest_encoding;
    std::function<bool()> check;
    std::string notes;
};

// What the rows work on: the output folder, the compact archive the golden regression left there
// and its expected dataset digest, the first two hardening datasets (the version-2 pack and the
// default-profile pack), and the base bundle archive of the corruption cases.
struct FormatCompatInputs {
    std::filesystem::path output;
    std::filesystem::path compact_archive;
    std::string compact_digest;
    CorpusEntry v2_dataset;
    CorpusEntry default_profile_dataset;
    std::filesystem::path base_archive;
    const CorruptionBase* base = nullptr;  // read from base_archive
};

// The five rows in their fixed order; the checks refer to the inputs, which must outlive them.
std::vector<FormatCompatCase> make_format_compat_cases(const FormatCompatInputs& inputs);

// The check's answer as the row's actual column: "passed", "failed", or the text of the exception
// it raised (which fails the row).
struct FormatCompatOutcome {
    bool ok = false;
    std::string actual;
};
FormatCompatOutcome run_format_compat_check(const std::function<bool()>& check);

// The row as the matrix holds it.
std::string format_compat_row(const FormatCompatCase& row, const FormatCompatOutcome& outcome);

// The whole phase: the checks run side by side (each on its own files), the rows are written in
// table order to <output>/native_vurn_p10_format_compat_matrix.csv.
CaseCounts run_p10_format_compat(const FormatCompatInputs& inputs);

}  // namespace vurn
