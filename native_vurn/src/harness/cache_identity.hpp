// The identity that keys a cached study pass (program, sources, dataset, parameters, format
// versions, build), the tests of a passed summary and of a cached pass, and the two texts written
// about an identity: the "Cache Identity" section of a summary and the cache hygiene summary.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/study_commands.hpp"

namespace vurn {

struct CacheIdentity {
    std::string command;
    std::string source_hash;
    std::string native_binary_hash;
    std::string dataset_hash;
    std::string parameter_hash;
    std::string manifest_version;
    std::string payload_method_version;
    std::string build_profile;
};

inline constexpr std::string_view CACHE_MANIFEST_VERSION = "vurn-container-v1+p7b-bundle-varint-v1";
inline constexpr std::string_view CACHE_PAYLOAD_METHOD_VERSION =
    "STORE,RLE,RANGE0,LZ_RANGE,DELTA_BASE_RESIDUAL,BYTE_SHUFFLE_RANGE";
// Fingerprints of what is absent, or of a program file that cannot be found.
inline constexpr std::string_view FINGERPRINT_MISSING = "missing";
inline constexpr std::string_view FINGERPRINT_UNKNOWN = "unknown";
// The two files of the source fingerprint, relative to the current folder (the repository top).
inline constexpr std::string_view SOURCE_HASH_MAIN_FILE = "native_vurn/src/main.cpp";
inline constexpr std::string_view SOURCE_HASH_BUILD_FILE = "native_vurn/CMakeLists.txt";

inline constexpr std::string_view CACHE_HYGIENE_SUMMARY_NAME = "native_vurn_cache_hygiene_summary.md";

// command unchanged, the source and program fingerprints, the digest of the dataset folder, the
// SHA-256 of the parameter text, the fixed versions and the build profile.
CacheIdentity make_cache_identity(std::string_view command, const std::filesystem::path& dataset,
                                  std::string_view parameters);
// SHA-256 of the eight "name=value" lines (command= ... build_profile=), each ending in LF.
std::string compute_cache_key(const CacheIdentity& identity);

// SHA-256 over the sorted lines "<relative path>|<size>|<file digest>" of every regular file
// under the folder (LF after each line): independent of the walk order; an empty folder gives
// SHA-256(""), a missing one "missing". Unreadable folders are skipped.
std::string compute_folder_digest(const std::filesystem::path& folder);
// SHA-256 of a regular file's bytes; "missing" when nothing or no regular file is there.
std::string hash_file_or_missing(const std::filesystem::path& path);
// SHA-256 of the running program file (/proc/self/exe); "unknown" when it cannot be found.
std::string hash_native_binary();
// SHA-256 of the lines "<file>=<digest>" of the two source files; stable outside the tree.
std::string compute_source_hash();

// True when anything is at the path (a link is followed). Absence is an answer (false); any
// other error of the test is raised with the file system's text.
bool path_exists(const std::filesystem::path& path);

// True when the summary is a file holding STATUS_PASSED and every output exists (file or
// folder). A missing summary is an answer (false), not an error.
bool has_passed_outputs(const std::filesystem::path& summary, const std::vector<std::filesystem::path>& outputs);
// has_passed_outputs, and the summary records this identity's cache key, source hash and
// dataset hash.
bool is_cached_pass(const std::filesystem::path& summary, const std::vector<std::filesystem::path>& outputs,
                    const CacheIdentity& identity);

// The "## Cache Identity" section appended to a summary (it begins with an empty line).
std::string cache_identity_section(const CacheIdentity& identity, bool cached, std::string_view reason);
void write_cache_identity_section(std::ostream& out, const CacheIdentity& identity, bool cached,
                                  std::string_view reason);
// Rewrites <output>/native_vurn_cache_hygiene_summary.md for the identity last tested.
void write_cache_hygiene_summary(const std::filesystem::path& output, const CacheIdentity& identity, bool cached,
                                 std::string_view reason);

// A fresh (not cached) run removes its old summary before any other work, so a run that dies
// half-way never leaves an old passed status beside new matrices. Nothing there is no error.
void remove_stale_summary(const std::filesystem::path& summary);

// The start of a cached study, after it took its identity: on a cached pass the hygiene summary
// is rewritten (cached=true and the reason) and the study prints its lines and returns; otherwise
// the old summary is removed and the study runs, appending the identity section with cached=false
// to its new summary at the end.
enum class CachedStudyStart { cached_pass, fresh_run };
CachedStudyStart start_cached_study(const std::filesystem::path& output, const std::filesystem::path& summary,
                                    const std::vector<std::filesystem::path>& outputs,
                                    const CacheIdentity& identity, std::string_view cached_reason);

// The lines a passed study prints: "<ok_key>=true", then "cached=true" on a cached pass, then one
// "<name>=<path>" line per output in the order given, each path with "/".
using StudyOutputLine = std::pair<std::string_view, std::filesystem::path>;
void print_study_ok_lines(std::string_view ok_key, bool cached, std::initializer_list<StudyOutputLine> outputs);

}  // namespace vurn
