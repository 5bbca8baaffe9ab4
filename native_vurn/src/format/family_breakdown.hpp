// Per-family sums of an archive's manifest document (files, input bytes, bundle payload bytes
// and methods, stored bytes) for the study reports, and one example file per family.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "format/json.hpp"

namespace vurn {

struct FamilyBreakdown {
    std::map<std::string, std::uint64_t> bytes_by_family;
    std::map<std::string, std::uint64_t> files_by_family;
    std::map<std::string, std::uint64_t> payload_bytes_by_family;
    std::map<std::string, std::set<std::string>> methods_by_family;
    std::uint64_t store_bytes = 0;
};

// The family of a file entry: selected family, else family, else "unknown".
std::string file_entry_family(const Json& file_entry);

FamilyBreakdown build_family_breakdown(const Json& manifest);

// The first file entry of each family in manifest order, at most `limit` of them; the
// pointers refer into the manifest document.
std::vector<const Json*> pick_family_examples(const Json& manifest, std::uint64_t limit);

}  // namespace vurn
