// The string table of a binary manifest as its readers hold it: every text's bytes laid end to end
// in one buffer with where each ends, handed out as views. A table of a million names costs its
// bytes and a few bytes per name, not a string object of its own per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/memory_budget.hpp"

namespace vurn {

class StringTable {
public:
    StringTable() = default;
    StringTable(StringTable&&) noexcept = default;
    StringTable& operator=(StringTable&&) noexcept = default;

    std::size_t size() const { return narrow_ends_.empty() ? wide_ends_.size() : narrow_ends_.size(); }
    bool empty() const { return size() == 0; }
    // The text at `index`, which must be below size(); valid while the table lives.
    std::string_view operator[](std::size_t index) const {
        if (!narrow_ends_.empty()) {
            const std::size_t begin = index == 0 ? 0 : narrow_ends_[index - 1];
            return std::string_view(bytes_.data() + begin, narrow_ends_[index] - begin);
        }
        const std::size_t begin = index == 0 ? 0 : static_cast<std::size_t>(wide_ends_[index - 1]);
        return std::string_view(bytes_.data() + begin, static_cast<std::size_t>(wide_ends_[index]) - begin);
    }

private:
    friend StringTable read_string_table(ByteView bytes, std::uint64_t& cursor, std::uint64_t count,
                                         std::string_view what);

    std::string bytes_;
    // Where each text ends in bytes_; four bytes each unless the texts pass 4 GiB.
    std::vector<std::uint32_t> narrow_ends_;
    std::vector<std::uint64_t> wide_ends_;
};

// Reads `count` packed texts from the cursor on and leaves the cursor behind them. Every length
// is checked against what remains before anything is reserved, so a text that runs out fails
// first, with the byte readers' own message. A table that does not fit in the run's budget ends
// the run with the budget's line naming `what`.
StringTable read_string_table(ByteView bytes, std::uint64_t& cursor, std::uint64_t count, std::string_view what);

}  // namespace vurn
