// Where this build put the files the suites run or read: the program, the library preloaded into it
// to take unnamed files away, and the list of what the check of compiled calls reads. Those paths
// name the build folder, so one small unit (build_paths.cpp) holds them: every other test unit then
// compiles alike in every build folder, and the compiler cache serves the second release profile's
// test programs from the first's.
#pragma once

namespace vurn::testing {

const char* native_program_path();
const char* no_tmpfile_preload_path();
const char* compiled_calls_inputs_path();

}  // namespace vurn::testing

#define VURN_NATIVE_PATH (::vurn::testing::native_program_path())
#define VURN_NO_TMPFILE_PRELOAD (::vurn::testing::no_tmpfile_preload_path())
#define VURN_COMPILED_CALLS_INPUTS (::vurn::testing::compiled_calls_inputs_path())
