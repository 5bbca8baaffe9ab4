// The one failure type of the program. Every failure carries a fixed English message
// (usually followed by a path, id or name); the exit code is derived from that text.
#pragma once

#include <stdexcept>
#include <string>

namespace vurn {

class VurnError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& message) { throw VurnError(message); }

}  // namespace vurn
