// The one failure type of the program. Every failure carries a fixed English message
// (usually followed by a path, id or name); the exit code is derived from that text.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vurn {

// The Windows runtime's texts for a lookup of a key an ordered map lacks and for an index past the
// end of a vector; the program raises them by hand where its lookups meet those cases.
inline constexpr std::string_view MSG_INVALID_MAP_KEY = "invalid map<K, T> key";
inline constexpr std::string_view MSG_INVALID_VECTOR_SUBSCRIPT = "invalid vector subscript";

class VurnError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& message) { throw VurnError(message); }
// For a message that is one of the named texts, whole.
[[noreturn]] inline void fail_with(std::string_view message) { fail(std::string(message)); }

}  // namespace vurn
