// What the decode measurements of the performance studies share: the representative file of
// each content family in an archive, the method a representative is stored with, and the
// written/passed count of a kind of matrix row.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "format/archive_index.hpp"
#include "format/json.hpp"

namespace vurn {

// The first "file_table" entry of every family (selected family, else family, else "unknown"),
// in table order; the pointers refer into the manifest.
std::vector<const Json*> family_representatives(const Json& manifest);

// "chunked", unless the entry names a bundle payload stream that the index holds: then that
// stream's "method_id".
std::string indexed_file_method(const ArchiveIndex& index, const Json& file_entry);

// Rows of one kind written and passed.
struct RowTally {
    std::size_t rows = 0;
    std::size_t passed = 0;

    void count(bool row_passed) {
        ++rows;
        if (row_passed) ++passed;
    }
    bool all_passed() const { return passed == rows; }
    // "`<passed>/<rows>`", as the summaries quote a count.
    std::string pair_text() const { return "`" + std::to_string(passed) + "/" + std::to_string(rows) + "`"; }
};

}  // namespace vurn
