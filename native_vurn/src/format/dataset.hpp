// A walked dataset: relative paths ("/" separators) mapped to file bytes, in path byte order; and
// one (path, bytes) row of a dataset in a list, as walks, edits and update lists hand them on.
#pragma once

#include <map>
#include <string>

#include "platform/bytes.hpp"

namespace vurn {

// std::string compares through char_traits<char>, which orders bytes as unsigned values.
using DatasetFiles = std::map<std::string, Bytes>;

struct DatasetEntry {
    std::string path;
    Bytes bytes;
};

}  // namespace vurn
