// The plan text of a bundle pack: option lines, then one line per file placement. Its digest is
// the archive's plan hash, so every byte of it is part of the format.
#include "planner/bundle_plan_text.hpp"

#include <algorithm>
#include <utility>

#include "platform/error.hpp"
#include "format/sha256.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

// Turns the packed streams of a bundle into the text that gets hashed. Streams are flattened into
// one row per member, the rows are sorted by a separate call, and the renderer writes the option
// lines and then the rows. Both build_p7b_plan_text overloads end in the same renderer and differ
// only in where a row's digest comes from. The renderer keeps the order it is given, so rows must
// be sorted before it runs if the text is not to depend on member order.
std::string_view switch_text(bool value) { return value ? "true" : "false"; }

void append_line(std::string& out, std::string_view key, std::string_view value) {
    out.append(key);
    out.append(value);
    out.push_back('\n');
}

}  // namespace

BundleMemberRow make_bundle_member_row(std::uint64_t stream_index, std::string path, std::uint64_t offset,
                                       std::uint64_t size, std::string method, std::string route) {
    // The parameters come in another order than the struct's fields, so the fields are set by
    // name; a positional initializer would put strings and numbers in the wrong places.
    BundleMemberRow row;
    row.route = std::move(route);
    row.method = std::move(method);
    row.size = size;
    row.offset = offset;
    row.path = std::move(path);
    row.stream_index = stream_index;
    return row;
}

std::vector<BundleMemberRow> build_p7b_member_rows(std::span<const BundleStream> streams,
                                                   std::span<const RoutedFile> files) {
    std::vector<BundleMemberRow> rows;
    std::size_t total = 0;
    for (const BundleStream& stream : streams) total += stream.members.size();
    rows.reserve(total);
    for (const BundleStream& stream : streams) {
        for (std::size_t m = 0; m < stream.members.size(); ++m) {
            // members holds positions in files, and member_offsets runs parallel to it. files must
            // therefore be the same list, in the same order, that the streams were packed from.
            const RoutedFile& file = files[static_cast<std::size_t>(stream.members[m])];
            rows.push_back(make_bundle_member_row(stream.index, file.path, stream.member_offsets[m], file.size,
                                                  stream.payload.method, stream.route));
        }
    }
    return rows;
}

// The stream index compares as a number, so stream 2 comes before stream 10 even though the text
// spells both in decimal. std::sort is not stable: the order is fully determined only while no two
// rows share both stream and path.
void sort_member_rows_by_stream_then_path(std::vector<BundleMemberRow>& rows) {
    std::sort(rows.begin(), rows.end(), [](const BundleMemberRow& a, const BundleMemberRow& b) {
        if (a.stream_index != b.stream_index) return a.stream_index < b.stream_index;
        return a.path < b.path;
    });
}

std::string p7b_plan_option_lines(const BundleOptions& options) {
    std::string out;
    out.append(PLAN_TEXT_VARIANT_LINE);
    out.push_back('\n');
    append_line(out, "threshold=", std::to_string(options.small_file_threshold));
    append_line(out, "grouping=", options.grouping);
    append_line(out, "ablation=", options.ablation);
    append_line(out, "selected_profile=", options.selected_profile);
    append_line(out, "path_string_table=", switch_text(options.path_string_table));
    append_line(out, "offset_encoding=", options.raw64_offsets ? "raw64" : "varint");
    append_line(out, "text_only_bundle=", switch_text(options.text_only_bundle));
    append_line(out, "auto_mixed_mode=", switch_text(options.auto_mixed_mode));
    // When off, this line and the backend line below are left out entirely rather than written as
    // false, so the text is then the same as if the option did not exist.
    if (options.payload_preconditioners) {
        out.append(PLAN_TEXT_PRECONDITIONERS_LINE);
        out.push_back('\n');
    }
    if (options.show_backend_mode) {
        // store_forced is tested first and wins when both force flags are set.
        const std::string_view mode = options.store_forced      ? BACKEND_MODE_STORE_FORCED
                                      : options.lz_range_forced ? BACKEND_MODE_ZLIB_DEFLATE_FORCED
                                                                : BACKEND_MODE_ADAPTIVE;
        append_line(out, "bundle_backend_mode=", mode);
    }
    return out;
}

std::string build_p7b_plan_text(std::span<const BundleMemberRow> rows, const FileDigestLookup& digest_of,
                                const BundleOptions& options) {
    std::string out = p7b_plan_option_lines(options);
    // A row line is the path, route, a 64-character digest and a few numbers.
    std::size_t estimate = out.size();
    // The 128 covers the digest, six bars and the LF (71 bytes) and leaves 57 for three numbers.
    // It is only a reservation; a longer row still fits, at the cost of a reallocation.
    for (const BundleMemberRow& row : rows) estimate += row.path.size() + row.route.size() + row.method.size() + 128;
    out.reserve(estimate);
    for (const BundleMemberRow& row : rows) {
        out.append(std::to_string(row.stream_index));
        out.push_back('|');
        out.append(row.path);
        out.push_back('|');
        out.append(std::to_string(row.offset));
        out.push_back('|');
        out.append(std::to_string(row.size));
        out.push_back('|');
        out.append(row.method);
        out.push_back('|');
        out.append(row.route);
        out.push_back('|');
        // The digest is copied into out at once, so the returned view has to stay valid only until
        // the next lookup.
        out.append(digest_of(row.path));
        out.push_back('\n');
    }
    return out;
}

std::string build_p7b_plan_text(std::span<const BundleMemberRow> rows, const DatasetFiles& dataset,
                                const BundleOptions& options) {
    // Lives outside the lambda because the returned view points into it; each lookup overwrites
    // the previous digest.
    std::string digest;
    const FileDigestLookup digest_of = [&](std::string_view path) -> std::string_view {
        const auto found = dataset.find(std::string(path));
        // fail must not return, since the next line dereferences found.
        if (found == dataset.end()) fail(std::string(MSG_INVALID_MAP_KEY));
        digest = sha256_hex_bytes(found->second);
        return digest;
    };
    return build_p7b_plan_text(rows, digest_of, options);
}

}  // namespace vurn
