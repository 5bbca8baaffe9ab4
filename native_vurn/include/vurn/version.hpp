// Build constants: the version texts, and the names of the two build profiles (AVX2 and scalar).
#pragma once

namespace vurn {

inline constexpr const char* VERSION_TEXT = "VURN-QDX v0.1-alpha-rc1";
inline constexpr const char* MANIFEST_SUPPORT_VERSIONS =
    "compact-v1;p7b-v2;p9-v3;p9-v4-experimental;p9-v5-experimental";
inline constexpr const char* EXIT_CODES_TEXT =
    "0=OK;1=user_input;2=archive_corruption;3=path_safety;4=unsupported_format;5=internal";

// The two build profiles, and the release folder each one is packaged into (which of the two this
// build is, platform/build_profile.hpp says).
inline constexpr const char* BUILD_PROFILE_AVX2 = "Release_AVX2";
inline constexpr const char* BUILD_PROFILE_SCALAR = "Release_scalar";
inline constexpr const char* RELEASE_SLUG_AVX2 = "vurn-native-v0.1-alpha-rc1-linux-x64-avx2";
inline constexpr const char* RELEASE_SLUG_SCALAR = "vurn-native-v0.1-alpha-rc1-linux-x64-scalar";

}  // namespace vurn
