// The release-evidence gate: passed summaries and present matrices of the release candidate and
// its package, and the smoke and build-flag texts of the package matrix.
#include "harness/release_evidence.hpp"

#include "platform/file_io.hpp"
#include "harness/cache_identity.hpp"

namespace vurn {

bool check_p14_release_evidence(const std::filesystem::path& output) {
    if (!has_passed_outputs(output / P14_SUMMARY_NAME,
                            {output / P14_CLI_MATRIX_NAME, output / P14_GOLDEN_COMPAT_MATRIX_NAME,
                             output / P14_BETA_CORPUS_MATRIX_NAME})) {
        return false;
    }
    const std::filesystem::path matrix = output / P145_MATRIX_NAME;
    if (!has_passed_outputs(output / P145_SUMMARY_NAME, {matrix})) return false;
    for (const std::string_view text : RELEASE_PACKAGE_EVIDENCE_TEXTS) {
        if (!file_contains_text(matrix, text)) return false;
    }
    return true;
}

}  // namespace vurn
