// Where the release candidate leaves the golden archives it rebuilds, their names, and the
// manifest version of the future-version copy every reader must refuse. The later studies read
// the same folder, so the names live here once.
#pragma once

#include <cstdint>
#include <string_view>

namespace vurn {

inline constexpr std::string_view P14_GOLDEN_ARCHIVES_DIR = "p14_golden_archives";
inline constexpr std::string_view GOLDEN_COMPACT_V1_NAME = "golden_compact_v1.vurn";
inline constexpr std::string_view GOLDEN_P7B_BUNDLE_V2_NAME = "golden_p7b_bundle_v2.vurn";
inline constexpr std::string_view GOLDEN_P9_AUTO_MIXED_V3_NAME = "golden_p9_auto_mixed_v3.vurn";
inline constexpr std::string_view GOLDEN_NEGATIVE_GUARDED_NAME = "golden_negative_guarded.vurn";
inline constexpr std::string_view GOLDEN_FUTURE_MANIFEST_FILE = "golden_future_manifest_v99.vurn";

// A bundle manifest version no reader of this build knows; one varint byte.
inline constexpr std::uint8_t FUTURE_MANIFEST_VERSION = 99;

}  // namespace vurn
