// A walked dataset: relative paths ("/" separators) mapped to file bytes, in path byte order.
#pragma once

#include <map>
#include <string>

#include "format/bytes.hpp"

namespace vurn {

// std::string compares through char_traits<char>, which orders bytes as unsigned values.
using DatasetFiles = std::map<std::string, Bytes>;

}  // namespace vurn
