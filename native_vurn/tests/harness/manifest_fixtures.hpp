// Small manifest documents for the size and metadata analyses: file entries and stream entries
// built field by field, so each test states only what it varies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/json.hpp"

namespace vurn::testing {

struct FileSpec {
    std::string path{};
    Json size = Json(std::uint64_t{0});
    std::optional<std::uint64_t> stream = std::nullopt;
    std::optional<std::uint64_t> offset = std::nullopt;
    std::optional<std::string> family = std::nullopt;
    std::optional<std::string> selected_family = std::nullopt;
    std::optional<std::string> selection_reason = std::nullopt;
};

inline Json file_entry(const FileSpec& spec) {
    JsonObject entry{{"canonical_path", spec.path}, {"original_file_size", spec.size}};
    if (spec.stream) entry["bundle_payload_stream_id"] = *spec.stream;
    if (spec.offset) entry["bundle_offset"] = *spec.offset;
    JsonObject flags;
    if (spec.family) flags["family"] = *spec.family;
    if (spec.selected_family) flags["selected_family"] = *spec.selected_family;
    if (spec.selection_reason) flags["selection_reason"] = *spec.selection_reason;
    if (!flags.empty()) entry["metadata_flags"] = std::move(flags);
    return Json(std::move(entry));
}

inline Json stream_entry(std::uint64_t id, const std::string& method, std::uint64_t encoded_bytes) {
    return Json(JsonObject{{"payload_stream_id", id}, {"method_id", method}, {"encoded_byte_count", encoded_bytes}});
}

// A manifest with the file and stream tables and, unless members say otherwise, an empty
// checkpoint table (the shape of a JSON manifest).
inline Json manifest_of(const std::vector<FileSpec>& files, JsonArray streams = {}, JsonObject members = {}) {
    JsonArray table;
    for (const FileSpec& spec : files) table.push_back(file_entry(spec));
    members["file_table"] = std::move(table);
    members["payload_stream_directory"] = std::move(streams);
    if (!members.count("bundle_table") && !members.count("checkpoint_table")) members["checkpoint_table"] = JsonArray{};
    return Json(std::move(members));
}

}  // namespace vurn::testing
