// The build profile this program was compiled as: Release_AVX2 or Release_scalar. Only this
// unit's source and the vector kernels are compiled with the profile's definition, so every other
// unit compiles to the same object in both profiles (and the compiler cache serves the second
// profile from the first); they ask here at run time.
#pragma once

namespace vurn {

// True in the AVX2 profile, whatever the CPU offers (cpu_has_avx2() says that).
bool avx2_build_enabled();

// BUILD_PROFILE_AVX2 or BUILD_PROFILE_SCALAR of vurn/version.hpp.
const char* build_profile_name();

// "true" or "false": the avx2_build value of --version, --hw-status and the reports.
const char* avx2_build_text();

}  // namespace vurn
