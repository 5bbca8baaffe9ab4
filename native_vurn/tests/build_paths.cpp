/*
 * Hands the tests three file paths that the build defines as macros; if one of them is undefined,
 * compiling stops with an error.
 */
#include "build_paths.hpp"

#if !defined(VURN_PROGRAM_FILE) || !defined(VURN_PRELOAD_FILE) || !defined(VURN_CALLS_INPUTS_FILE)
#error "the build's paths are not set for this unit: see vurn_test_paths in CMakeLists.txt"
#endif

namespace vurn::testing {

const char* native_program_path() { return VURN_PROGRAM_FILE; }
const char* no_tmpfile_preload_path() { return VURN_PRELOAD_FILE; }
const char* compiled_calls_inputs_path() { return VURN_CALLS_INPUTS_FILE; }

}  // namespace vurn::testing
