// The update list of --update-files, {"updates":[{"path":...,"data_base64":...}, ...]}, read
// strictly where a fault would change what is stored: it is the user's own text, so text that is
// not well-formed JSON, a member of the wrong kind, a key that matters given twice, a path given
// twice or base64 with two readings is the user's mistake to fix (exit class 1, one message naming
// the fault and where it lies), never read as something else. Other members, of the list or of an
// update, are the writing tool's own and are passed over. Read in one pass that counts what it
// holds, so a list too large for memory is refused while it is read, not after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "format/dataset.hpp"

namespace vurn {

// Keys of an update list.
inline constexpr std::string_view UPDATE_LIST_UPDATES = "updates";
inline constexpr std::string_view UPDATE_LIST_PATH = "path";
inline constexpr std::string_view UPDATE_LIST_DATA = "data_base64";

// Faults of the text itself; each is followed by the byte offset (from 0) where it lies.
inline constexpr std::string_view MSG_UPDATE_LIST_CUT_SHORT =
    "update-files requires a complete JSON update list: the text ends at byte offset ";
inline constexpr std::string_view MSG_UPDATE_LIST_SYNTAX =
    "update-files requires a JSON update list: unexpected character at byte offset ";
inline constexpr std::string_view MSG_UPDATE_LIST_TRAILING =
    "update-files requires nothing after the update list: text at byte offset ";
inline constexpr std::string_view MSG_UPDATE_LIST_NOT_UTF8 =
    "update-files requires UTF-8 text in the update list: invalid byte at offset ";
inline constexpr std::string_view MSG_UPDATE_LIST_CONTROL =
    "update-files requires control characters in a JSON string to be escaped: byte offset ";
inline constexpr std::string_view MSG_UPDATE_LIST_BAD_ESCAPE =
    "update-files requires valid JSON string escapes: byte offset ";
inline constexpr std::string_view MSG_UPDATE_LIST_LONE_SURROGATE =
    "update-files requires surrogate escapes in pairs: lone surrogate at byte offset ";

// Faults of the shape. Those that end in ": " are followed by where the fault lies: a key of the
// top level, or an element ("updates[3]") and, for a key of it, the key ("updates[3].path").
inline constexpr std::string_view MSG_UPDATE_LIST_NOT_OBJECT =
    "update-files requires a JSON object at the top of the update list";
inline constexpr std::string_view MSG_UPDATE_LIST_REPEATED_KEY = "update-files requires each key once in an object: ";
inline constexpr std::string_view MSG_UPDATE_LIST_NO_UPDATES = "update-files requires the key updates";
inline constexpr std::string_view MSG_UPDATE_LIST_UPDATES_NOT_ARRAY = "update-files requires updates to be an array";
inline constexpr std::string_view MSG_UPDATE_LIST_EMPTY = "update-files requires at least one update";
inline constexpr std::string_view MSG_UPDATE_NOT_OBJECT = "update-files requires each update to be an object: ";
inline constexpr std::string_view MSG_UPDATE_NO_PATH = "update-files requires a path in each update: ";
inline constexpr std::string_view MSG_UPDATE_NO_DATA = "update-files requires data_base64 in each update: ";
inline constexpr std::string_view MSG_UPDATE_PATH_NOT_STRING = "update-files requires path to be a string: ";
inline constexpr std::string_view MSG_UPDATE_DATA_NOT_STRING = "update-files requires data_base64 to be a string: ";
inline constexpr std::string_view MSG_UPDATE_DATA_NOT_BASE64 =
    "update-files requires data_base64 to be standard base64: ";
// Followed by the element and the path: "updates[4]: a.txt".
inline constexpr std::string_view MSG_DUPLICATE_UPDATE_PATH = "update-files requires each path once: ";

// What the reader counts for one row beyond its path and bytes: the row's own slot and the node of
// the set that finds a repeated path (a red-black tree node with its index, as the allocator
// rounds it).
inline constexpr std::uint64_t UPDATE_LIST_SEEN_PATH_BYTES = 64;

// The rows of an update list, sorted ascending by path, paths unique. Elements are checked in
// array order and the first fault decides: the element's shape, then its path by the archive-path
// rules (exit class 3), then repeats, then its base64. `before_hold` (when given) is called with
// the bytes the text and everything read from it hold in all, each time before that grows (a
// growing table counted with its old and new room), so that a caller can refuse, by throwing, a
// list whose rows would not fit in memory.
std::vector<DatasetEntry> parse_update_list(std::string_view text,
                                            const std::function<void(std::uint64_t)>& before_hold = nullptr);

}  // namespace vurn
