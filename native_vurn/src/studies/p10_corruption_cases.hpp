// The damaged and hostile archives of the hardening gate: sixteen archives derived from one valid
// bundle archive (byte damage to the container, a future manifest version, and manifests whose
// streams, digests, paths or slices lie), each handed to the restore a user would run on it. A case
// passes when the restore refuses it with a message and nothing was written. The hostile-input
// suites build their archives from the same case list.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "format/container.hpp"
#include "format/json.hpp"
#include "harness/study_files.hpp"

namespace vurn {

inline constexpr std::string_view P10_CORRUPTION_MATRIX_NAME = "native_vurn_p10_corruption_matrix.csv";
inline constexpr std::string_view P10_CORRUPTION_MATRIX_HEADER =
    "case_id,expected,actual,passed,error,unsafe_write_detected,notes";
inline constexpr std::string_view P10_CORRUPTION_CASES_DIR = "p10_corruption_cases";
// Where a hostile path would land if a restore followed it out of its folder; one probe for all cases.
inline constexpr std::string_view P10_ESCAPE_PROBE_NAME = "p10_escape.txt";

inline constexpr std::string_view CORRUPTION_EXPECTED = "fail_cleanly";
inline constexpr std::string_view CORRUPTION_FAILED_CLEANLY = "failed_cleanly";
inline constexpr std::string_view CORRUPTION_UNEXPECTED_SUCCESS = "unexpected_success";
inline constexpr std::string_view CORRUPTION_NOTES = "p10_corruption_safety";

// A mutation reads a row past the end of a table of the base archive: the base is not one the
// cases can be derived from. "requires" keeps it in the user-input class.
inline constexpr std::string_view MSG_CORRUPTION_BASE_TOO_SMALL = "hardening base archive requires ";
// e.g. "hardening base archive requires 2 file_table rows; it has 1"
std::string corruption_base_too_small_message(std::string_view table, std::size_t needed, std::size_t present);

// The edits of cases 7 to 15: each sets one member of one row of the manifest document, replacing
// whatever value and kind it held. A missing table becomes null and fails as the wrong kind; a
// table too short for the row fails with corruption_base_too_small_message.
using ManifestMutation = void (*)(Json& manifest);
void mutate_unknown_method_id(Json& manifest);      // payload_stream_directory[0].method_id
void mutate_wrong_sha(Json& manifest);              // file_table[0].file_sha256 = 64 zeros
void mutate_duplicate_path(Json& manifest);         // file_table[1] takes file_table[0]'s path
void mutate_absolute_path(Json& manifest);          // a drive-letter path
void mutate_path_traversal(Json& manifest);         // "../p10_escape.txt"
void mutate_windows_reserved_name(Json& manifest);  // "safe/CON.txt"
void mutate_too_long_path(Json& manifest);          // 254 bytes
void mutate_wrong_bundle_offset(Json& manifest);    // bundle_offset 999999999
void mutate_empty_file_sha_guard(Json& manifest);   // original_file_size 0

// The paths the path mutations write.
inline constexpr std::string_view HOSTILE_ABSOLUTE_PATH = "C:/vurn/p10/p10_escape.txt";
inline constexpr std::string_view HOSTILE_TRAVERSAL_PATH = "../p10_escape.txt";
inline constexpr std::string_view HOSTILE_RESERVED_PATH = "safe/CON.txt";
std::string hostile_too_long_path();
inline constexpr double HOSTILE_BUNDLE_OFFSET = 999999999;

// The valid archive the cases are derived from: its file bytes and the same file read and validated.
struct CorruptionBase {
    Bytes bytes;
    LoadedArchive archive;
};
CorruptionBase read_corruption_base(const std::filesystem::path& base_archive);

// canonical_path of file_table[0]: the member the single-file case extracts.
std::string first_member_path(const Json& manifest);

// One case. The builder writes the case archive and returns its path.
struct CorruptionCase {
    std::string case_id;
    std::function<std::filesystem::path()> build_archive;
    bool single_file = false;  // extract member_path alone instead of restoring the whole archive
    std::string member_path;
};

// The sixteen cases in their fixed order; their builders write into case_folder and refer to the
// base, which must outlive them.
std::vector<CorruptionCase> make_corruption_cases(const CorruptionBase& base, const std::filesystem::path& case_folder);

// What a case's restore leaves, by name inside the case folder.
std::filesystem::path case_extract_folder(const std::filesystem::path& case_folder, std::string_view case_id);
std::filesystem::path case_single_output(const std::filesystem::path& case_folder, std::string_view case_id);

// The running counts of one phase, and the matrix its rows go to.
struct CaseTally {
    std::filesystem::path case_folder;
    StudyCsv* matrix = nullptr;
    std::size_t total = 0;
    std::size_t passed = 0;
};

// True when the call failed with an exception of the standard family, whose text goes to message.
bool call_expecting_failure(const std::function<void()>& call, std::string& message);

// Builds the case archive, clears what an earlier attempt of the case left, attempts the restore,
// probes for anything written, counts the case and writes its row.
void run_corruption_case(CaseTally& tally, const CorruptionCase& corruption_case);

struct CaseCounts {
    std::size_t total = 0;
    std::size_t passed = 0;
};

// The whole phase on the base read before: starts the matrix, empties the case folder
// (<output>/p10_corruption_cases) and runs the sixteen cases in order.
CaseCounts run_p10_corruption_cases(const std::filesystem::path& output, const CorruptionBase& base);

}  // namespace vurn
