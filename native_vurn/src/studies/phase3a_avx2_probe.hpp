// Phase 3A, the AVX2 probe check: the byte-class counters of the whole dataset, once by the
// plain byte loop and once by the vector routine (the byte loop again in the scalar build). Any
// difference fails the phase, after its matrix and summary are written.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/bytes.hpp"
#include "planner/byte_probes.hpp"

namespace vurn {

inline constexpr std::string_view PHASE3A_MATRIX_FILE = "native_vurn_phase3a_avx2_probe_matrix.csv";
inline constexpr std::string_view PHASE3A_SUMMARY_FILE = "native_vurn_phase3a_avx2_probe_summary.md";
inline constexpr std::string_view PHASE3A_MATRIX_HEADER =
    "phase,avx2_build,input_bytes,scalar_zero_count,avx2_zero_count,scalar_ascii_count,avx2_ascii_count,"
    "scalar_separator_count,avx2_separator_count,metrics_match,semantic_plan_hash_unchanged,notes";
inline constexpr std::string_view MSG_AVX2_PROBE_MISMATCH = "AVX2 probe metrics mismatch";

using ByteProbe = ProbeStats (*)(ByteView bytes);

// The vector routine of this build: probe_bytes_avx2 in the AVX2 build, the byte loop otherwise.
ByteProbe phase3a_vector_probe();

void run_phase3a_avx2_probe(const std::filesystem::path& input, const std::filesystem::path& output);

// The phase with the vector routine given, so a faulty routine can show the failure path.
void run_phase3a_with_probe(const std::filesystem::path& input, const std::filesystem::path& output,
                            ByteProbe vector_probe);

}  // namespace vurn
