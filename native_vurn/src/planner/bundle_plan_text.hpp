// The canonical plan text of a bundle pack and its member rows. The SHA-256 of the text is the
// archive's plan hash: it names the logical plan (options, streams, placements, methods, file
// contents) whatever manifest version or schedule produced the archive bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/dataset.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"

namespace vurn {

inline constexpr std::string_view PLAN_TEXT_VARIANT_LINE = "variant=checkpointed_qdx_p7b_small_file_bundle";
inline constexpr std::string_view PLAN_TEXT_PRECONDITIONERS_LINE =
    "experimental_payload_preconditioners=byteplane2,delta16_byteplane,zigzag_delta16_byteplane";
inline constexpr std::string_view BACKEND_MODE_STORE_FORCED = "STORE_FORCED";
inline constexpr std::string_view BACKEND_MODE_ZLIB_DEFLATE_FORCED = "ZLIB_DEFLATE_FORCED";
inline constexpr std::string_view BACKEND_MODE_ADAPTIVE = "ADAPTIVE_STORE_OR_LZ_RANGE";

// One file's placement as the plan text lists it.
struct BundleMemberRow {
    std::string route;   // route of the file's stream
    std::string method;  // payload method of the file's stream
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // inside the stream's decoded bytes
    std::string path;
    std::uint64_t stream_index = 0;
};

BundleMemberRow make_bundle_member_row(std::uint64_t stream_index, std::string path, std::uint64_t offset,
                                       std::uint64_t size, std::string method, std::string route);

// One row per member, streams in stream order, members in member order (not yet sorted).
std::vector<BundleMemberRow> build_p7b_member_rows(std::span<const BundleStream> streams,
                                                   std::span<const RoutedFile> files);

// Ascending by stream_index, then by path as a byte string.
void sort_member_rows_by_stream_then_path(std::vector<BundleMemberRow>& rows);

// The plan text: option lines, then one line per row in the order given. The file digest of a
// row is the SHA-256 of the dataset's bytes at the row's path (a missing path fails with
// "invalid map<K, T> key").
std::string build_p7b_plan_text(std::span<const BundleMemberRow> rows, const DatasetFiles& dataset,
                                const BundleOptions& options);

// The same text for a caller that already holds each file's digest (lower-case hex by path).
using FileDigestLookup = std::function<std::string_view(std::string_view path)>;
std::string build_p7b_plan_text(std::span<const BundleMemberRow> rows, const FileDigestLookup& digest_of,
                                const BundleOptions& options);

// The option lines alone (nine, ten or eleven), each ended by LF.
std::string p7b_plan_option_lines(const BundleOptions& options);

}  // namespace vurn
