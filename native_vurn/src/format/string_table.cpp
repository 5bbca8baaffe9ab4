// Reader of a binary manifest's string table. A count costs nothing until the texts it declares
// have been found in the bytes: a table of N empty texts then holds N ends, never N string objects.
#include "format/string_table.hpp"

#include <cstring>
#include <limits>

#include "format/byte_encodings.hpp"
#include "platform/error.hpp"
#include "format/memory_refusal.hpp"

namespace vurn {

StringTable read_string_table(ByteView bytes, std::uint64_t& cursor, std::uint64_t count, std::string_view what) {
    // First the lengths alone, each checked as read_packed_string checks it: a count the bytes
    // cannot hold ends in the message of the first text that runs out, with nothing reserved.
    const std::uint64_t start = cursor;
    std::uint64_t text_bytes = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t length = read_uvarint(bytes, cursor);
        if (length > bytes.size() - cursor) fail_with(MSG_TRUNCATED_PACKED_BYTES);
        cursor += length;
        text_bytes += length;
    }

    StringTable table;
    const bool narrow = text_bytes <= std::numeric_limits<std::uint32_t>::max();
    // The allocator holds the table to the budget, and a refusal names what was being read.
    const MemoryScope scope{std::string(what)};
    table.bytes_.reserve(static_cast<std::size_t>(text_bytes));
    if (narrow) {
        table.narrow_ends_.reserve(static_cast<std::size_t>(count));
    } else {
        table.wide_ends_.reserve(static_cast<std::size_t>(count));
    }

    cursor = start;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t length = read_uvarint(bytes, cursor);
        table.bytes_.append(reinterpret_cast<const char*>(bytes.data() + cursor), static_cast<std::size_t>(length));
        cursor += length;
        if (narrow) {
            table.narrow_ends_.push_back(static_cast<std::uint32_t>(table.bytes_.size()));
        } else {
            table.wide_ends_.push_back(table.bytes_.size());
        }
    }
    return table;
}

}  // namespace vurn
