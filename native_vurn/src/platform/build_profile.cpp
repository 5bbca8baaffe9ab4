// The one unit outside the vector kernels that sees which profile is built (CMakeLists.txt sets
// VURN_AVX2_BUILD on it); everything else asks it at run time.
#include "platform/build_profile.hpp"

#include "vurn/version.hpp"

// Without the definition this unit would silently claim the scalar profile.
#ifndef VURN_AVX2_BUILD
#error "VURN_AVX2_BUILD is not set for this unit: add it to the profile units in CMakeLists.txt"
#endif

namespace vurn {

bool avx2_build_enabled() { return VURN_AVX2_BUILD != 0; }

const char* build_profile_name() { return avx2_build_enabled() ? BUILD_PROFILE_AVX2 : BUILD_PROFILE_SCALAR; }

const char* avx2_build_text() { return avx2_build_enabled() ? "true" : "false"; }

}  // namespace vurn
