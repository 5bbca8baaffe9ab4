// The strict reader of update lists. It knows the one shape a list may have, so it builds no generic
// document: it reads the members it uses, and walks over every other member (of the list, or of an
// update) checking only that it is well-formed JSON, holding nothing of it; a list of millions of
// numbers costs nothing but its text. Strings follow RFC 8259 (escaped control characters, UTF-8,
// surrogates in pairs); base64 is read as encoders write it (see base64_decode_to).
#include "format/update_list.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "format/archive_paths.hpp"
#include "format/byte_encodings.hpp"
#include "platform/error.hpp"
#include "format/json.hpp"
#include "platform/report_text.hpp"

namespace vurn {
namespace {

bool is_update_list_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string element_name(std::size_t index) { return std::string(UPDATE_LIST_UPDATES) + "[" + std::to_string(index) + "]"; }

// A string of the list with escapes, decoded into a copy of its own; `counted` is the room the
// reader counts as held for it until it is released.
struct EscapedString {
    std::string text;
    std::uint64_t counted = 0;
};

bool can_begin_json_value(char c) {
    return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// Orders row indexes by their rows' paths, so the set of paths seen holds no second copy of them.
struct RowPathLess {
    using is_transparent = void;
    const std::vector<DatasetEntry>* rows;
    std::string_view path(std::size_t index) const { return (*rows)[index].path; }
    bool operator()(std::size_t a, std::size_t b) const { return path(a) < path(b); }
    bool operator()(std::size_t a, std::string_view b) const { return path(a) < b; }
    bool operator()(std::string_view a, std::size_t b) const { return a < path(b); }
};

class UpdateListReader {
public:
    UpdateListReader(std::string_view text, const std::function<void(std::uint64_t)>& before_hold)
        : text_(text), before_hold_(before_hold), seen_(RowPathLess{&rows_}) {}

    std::vector<DatasetEntry> read() {
        if (next() != '{') refuse_value(MSG_UPDATE_LIST_NOT_OBJECT);
        ++pos_;
        bool has_updates = false;
        read_members([&](std::string_view key) {
            // Other members are the writer's own (a comment, a version): walked over, not held.
            if (key != UPDATE_LIST_UPDATES) return skip_value();
            if (has_updates) fail(MSG_UPDATE_LIST_REPEATED_KEY, UPDATE_LIST_UPDATES);
            has_updates = true;
            read_updates();
        });
        if (!has_updates) fail_with(MSG_UPDATE_LIST_NO_UPDATES);
        skip_space();
        if (pos_ < text_.size()) fail_at(MSG_UPDATE_LIST_TRAILING, pos_);
        if (rows_.empty()) fail_with(MSG_UPDATE_LIST_EMPTY);
        seen_.clear();
        std::sort(rows_.begin(), rows_.end(),
                  [](const DatasetEntry& a, const DatasetEntry& b) { return a.path < b.path; });
        return std::move(rows_);
    }

private:
    [[noreturn]] static void fail_at(std::string_view fixed, std::size_t offset) {
        fail(fixed, std::to_string(offset));
    }

    // A value of the wrong kind is a fault of the shape; a byte that begins no value at all is one
    // of the text (a comma too many, a stray letter).
    [[noreturn]] void refuse_value(std::string_view fixed, const std::string& where = "") {
        if (!can_begin_json_value(text_[pos_])) fail_at(MSG_UPDATE_LIST_SYNTAX, pos_);
        fail(fixed, where);
    }

    void skip_space() {
        while (pos_ < text_.size() && is_update_list_space(text_[pos_])) ++pos_;
    }

    // The next byte that is not white space; the end of the text is a list cut short.
    char next() {
        skip_space();
        if (pos_ >= text_.size()) fail_at(MSG_UPDATE_LIST_CUT_SHORT, pos_);
        return text_[pos_];
    }

    // Counts `bytes` more as held from now on.
    void hold(std::uint64_t bytes) {
        held_ += bytes;
        if (before_hold_) before_hold_(text_.size() + held_);
    }

    // The members of an object whose "{" has been read, up to its "}": `on_member` gets each key
    // and reads its value.
    template <class OnMember>
    void read_members(OnMember&& on_member) {
        if (next() == '}') {
            ++pos_;
            return;
        }
        for (;;) {
            if (next() != '"') fail_at(MSG_UPDATE_LIST_SYNTAX, pos_);
            EscapedString key_copy;
            const std::string_view key = read_string(key_copy);
            if (next() != ':') fail_at(MSG_UPDATE_LIST_SYNTAX, pos_);
            ++pos_;
            on_member(key);
            release(key_copy.counted);
            const char after = next();
            ++pos_;
            if (after == '}') return;
            if (after != ',') fail_at(MSG_UPDATE_LIST_SYNTAX, pos_ - 1);
        }
    }

    void read_updates() {
        if (next() != '[') refuse_value(MSG_UPDATE_LIST_UPDATES_NOT_ARRAY);
        ++pos_;
        if (next() == ']') {
            ++pos_;
            return;
        }
        for (std::size_t index = 0;; ++index) {
            read_update(index);
            const char after = next();
            ++pos_;
            if (after == ']') return;
            if (after != ',') fail_at(MSG_UPDATE_LIST_SYNTAX, pos_ - 1);
        }
    }

    void read_update(std::size_t index) {
        if (next() != '{') refuse_value(MSG_UPDATE_NOT_OBJECT, element_name(index));
        ++pos_;
        std::optional<std::string> path;  // counted as held from the moment it is made
        std::optional<std::string_view> data;
        EscapedString data_copy;  // only for a text with escapes, which cannot be viewed in place
        read_members([&](std::string_view key) {
            if (key == UPDATE_LIST_PATH) {
                if (path) fail(MSG_UPDATE_LIST_REPEATED_KEY, element_name(index) + "." + std::string(key));
                if (next() != '"') refuse_value(MSG_UPDATE_PATH_NOT_STRING, element_name(index));
                EscapedString path_copy;
                const std::string_view text = read_string(path_copy);
                hold(text.size());
                path = std::string(text);
                release(path_copy.counted);
            } else if (key == UPDATE_LIST_DATA) {
                if (data) fail(MSG_UPDATE_LIST_REPEATED_KEY, element_name(index) + "." + std::string(key));
                if (next() != '"') refuse_value(MSG_UPDATE_DATA_NOT_STRING, element_name(index));
                data = read_string(data_copy);
            } else {
                skip_value();  // a further member of the update (a mode, a note): not ours to read
            }
        });
        if (!path) fail(MSG_UPDATE_NO_PATH, element_name(index));
        if (!data) fail(MSG_UPDATE_NO_DATA, element_name(index));

        validate_archive_path(*path);
        if (seen_.find(std::string_view(*path)) != seen_.end())
            fail(MSG_DUPLICATE_UPDATE_PATH, element_name(index) + ": " + *path);

        if (rows_.size() == rows_.capacity()) grow_rows();
        hold(base64_most_bytes(data->size()) + UPDATE_LIST_SEEN_PATH_BYTES);
        Bytes bytes;
        if (!base64_decode_to(*data, bytes)) fail(MSG_UPDATE_DATA_NOT_BASE64, element_name(index));
        rows_.push_back({std::move(*path), std::move(bytes)});
        seen_.insert(rows_.size() - 1);
        release(data_copy.counted);
    }

    // Room for more rows, counted while the old and the new table are both held.
    void grow_rows() {
        const std::size_t room = std::max<std::size_t>(16, rows_.capacity() * 2);
        const std::uint64_t old_bytes = rows_.capacity() * sizeof(DatasetEntry);
        const std::uint64_t new_bytes = room * sizeof(DatasetEntry);
        hold(new_bytes);
        rows_.reserve(room);
        release(old_bytes);
    }

    void release(std::uint64_t bytes) { held_ -= std::min(held_, bytes); }

    // Walks over the value at the position, leaving the position behind it: it must be well-formed
    // JSON, but nothing of it is kept. Nesting is followed with one bit a level (set for an array),
    // never by recursion, so no depth the text can hold overflows the stack.
    void skip_value() {
        std::vector<bool> open;
        for (;;) {
            const char c = next();
            if (c == '{' || c == '[') {
                ++pos_;
                open.push_back(c == '[');
                const char close = c == '[' ? ']' : '}';
                if (next() == close) {
                    ++pos_;
                    open.pop_back();
                } else {
                    if (c == '{') skip_key();
                    continue;
                }
            } else if (c == '"') {
                skip_string();
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                skip_number();
            } else {
                skip_literal();
            }
            // Behind a value: close what it ends, or go on to the next member or element.
            for (;;) {
                if (open.empty()) return;
                const char after = next();
                ++pos_;
                if (after == (open.back() ? ']' : '}')) {
                    open.pop_back();
                    continue;
                }
                if (after != ',') fail_at(MSG_UPDATE_LIST_SYNTAX, pos_ - 1);
                if (!open.back()) skip_key();
                break;
            }
        }
    }

    // A key and its colon, inside an object being walked over.
    void skip_key() {
        if (next() != '"') fail_at(MSG_UPDATE_LIST_SYNTAX, pos_);
        skip_string();
        if (next() != ':') fail_at(MSG_UPDATE_LIST_SYNTAX, pos_);
        ++pos_;
    }

    void skip_string() { static_cast<void>(read_string(nullptr)); }

    // A number as RFC 8259 writes it: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    void skip_number() {
        const auto digit_at = [&](std::size_t at) { return at < text_.size() && text_[at] >= '0' && text_[at] <= '9'; };
        const auto digits = [&] {
            if (!digit_at(pos_)) fail_at(pos_ < text_.size() ? MSG_UPDATE_LIST_SYNTAX : MSG_UPDATE_LIST_CUT_SHORT, pos_);
            while (digit_at(pos_)) ++pos_;
        };
        if (text_[pos_] == '-') ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '0') {
            ++pos_;
        } else {
            digits();
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            digits();
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            digits();
        }
    }

    void skip_literal() {
        for (const std::string_view literal : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
            if (text_.substr(pos_, literal.size()) == literal) {
                pos_ += literal.size();
                return;
            }
            // The start of one, cut off by the end of the text.
            if (text_.size() - pos_ < literal.size() && literal.starts_with(text_.substr(pos_)))
                fail_at(MSG_UPDATE_LIST_CUT_SHORT, text_.size());
        }
        fail_at(MSG_UPDATE_LIST_SYNTAX, pos_);
    }

    // The string whose opening quote is at the position, leaving the position behind its closing
    // quote. A string without escapes is a view of the text; one with escapes is decoded into
    // `copy` (its room counted as held until the caller releases it) and viewed there.
    std::string_view read_string(EscapedString& copy) { return read_string(&copy); }

    // The same; with no copy the string is only checked, and what it returns is not its text.
    std::string_view read_string(EscapedString* copy) {
        const std::size_t start = ++pos_;
        std::size_t run = start;
        bool escaped = false;
        for (;;) {
            if (pos_ >= text_.size()) fail_at(MSG_UPDATE_LIST_CUT_SHORT, pos_);
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') break;
            if (c == '\\') {
                if (!copy) {
                    read_escape(nullptr);
                    continue;
                }
                if (!escaped) {
                    escaped = true;
                    // The decoded string is never longer than its text up to the closing quote.
                    std::size_t end = pos_;
                    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
                    const std::size_t room = std::min(end, text_.size()) - start;
                    hold(room);
                    copy->counted = room;
                    copy->text.reserve(room);
                }
                copy->text.append(text_.substr(run, pos_ - run));
                read_escape(&copy->text);
                run = pos_;
                continue;
            }
            if (c < 0x20) fail_at(MSG_UPDATE_LIST_CONTROL, pos_);
            if (c < 0x80) {
                ++pos_;
                continue;
            }
            const std::size_t length = utf8_sequence_length(text_, pos_);
            if (length == 0) fail_at(MSG_UPDATE_LIST_NOT_UTF8, pos_);
            pos_ += length;
        }
        const std::size_t end = pos_++;
        if (!escaped) return text_.substr(start, end - start);
        copy->text.append(text_.substr(run, end - run));
        return copy->text;
    }

    // One escape whose backslash is at the position, appended to `out` when one is given.
    void read_escape(std::string* out) {
        const std::size_t at = pos_;
        if (text_.size() - pos_ < 2) fail_at(MSG_UPDATE_LIST_CUT_SHORT, text_.size());
        const char kind = text_[pos_ + 1];
        pos_ += 2;
        const auto put = [out](char c) {
            if (out) out->push_back(c);
        };
        switch (kind) {
            case '"': put('"'); return;
            case '\\': put('\\'); return;
            case '/': put('/'); return;
            case 'b': put('\b'); return;
            case 'f': put('\f'); return;
            case 'n': put('\n'); return;
            case 'r': put('\r'); return;
            case 't': put('\t'); return;
            case 'u': break;
            default: fail_at(MSG_UPDATE_LIST_BAD_ESCAPE, at);
        }
        std::uint32_t unit = read_unit(at);
        if (unit >= 0xDC00 && unit <= 0xDFFF) fail_at(MSG_UPDATE_LIST_LONE_SURROGATE, at);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate stands only right before a low one; the pair is one code point.
            if (text_.substr(pos_, 2) != "\\u") fail_at(MSG_UPDATE_LIST_LONE_SURROGATE, at);
            pos_ += 2;
            const std::uint32_t low = read_unit(pos_ - 2);
            if (low < 0xDC00 || low > 0xDFFF) fail_at(MSG_UPDATE_LIST_LONE_SURROGATE, at);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, unit);
    }

    // The four hexadecimal digits at the position, of the escape that starts at `escape`.
    std::uint32_t read_unit(std::size_t escape) {
        if (text_.size() - pos_ < 4) fail_at(MSG_UPDATE_LIST_CUT_SHORT, text_.size());
        std::uint32_t unit = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int digit = hex_digit_value(text_[pos_ + i]);
            if (digit < 0) fail_at(MSG_UPDATE_LIST_BAD_ESCAPE, escape);
            unit = unit * 16 + static_cast<std::uint32_t>(digit);
        }
        pos_ += 4;
        return unit;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    const std::function<void(std::uint64_t)>& before_hold_;
    std::uint64_t held_ = 0;  // beyond the text
    std::vector<DatasetEntry> rows_;
    std::set<std::size_t, RowPathLess> seen_;
};

}  // namespace

std::vector<DatasetEntry> parse_update_list(std::string_view text,
                                            const std::function<void(std::uint64_t)>& before_hold) {
    return UpdateListReader(text, before_hold).read();
}

}  // namespace vurn
