// The one failure type of the program. Every failure carries a fixed English message
// (usually followed by a path, id or name); the exit code is derived from the fixed words.
#pragma once

#include <algorithm>
#include <cstring>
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
    // The whole message is the program's own words.
    using std::runtime_error::runtime_error;
    // `fixed` followed by `detail`: a path, a name or a text that came from an archive or from the
    // user. It is shown like the rest but never chooses the exit class, so an archive path such
    // as "requires.txt" cannot make a damaged archive look like a user's mistake.
    VurnError(std::string_view fixed, std::string_view detail)
        : std::runtime_error(std::string(fixed).append(detail)), own_length_(fixed.size()) {}

    // The words the program chose itself: the start of what().
    std::string_view own_words() const noexcept {
        const char* text = what();
        return std::string_view(text, std::min(own_length_, std::strlen(text)));
    }

    // Damage found in an archive's own bytes by a reader or decoder: the archive-corruption class,
    // whatever its words. Some texts fixed for such damage name no class of their own ("inflate
    // failed with code -3", "chunk missing from index: 7"); they are printed as they are.
    static VurnError archive_damage(std::string_view fixed, std::string_view detail = {}) {
        VurnError failure(fixed, detail);
        failure.archive_damage_ = true;
        return failure;
    }
    bool is_archive_damage() const noexcept { return archive_damage_; }

private:
    std::size_t own_length_ = std::string_view::npos;
    bool archive_damage_ = false;
};

[[noreturn]] inline void fail(const std::string& message) { throw VurnError(message); }
[[noreturn]] inline void fail(std::string_view fixed, std::string_view detail) { throw VurnError(fixed, detail); }
// For a message that is one of the named texts, whole.
[[noreturn]] inline void fail_with(std::string_view message) { fail(std::string(message)); }
// Damage to an archive's bytes met while reading or decoding them (see VurnError::archive_damage).
[[noreturn]] inline void fail_damaged(std::string_view fixed, std::string_view detail = {}) {
    throw VurnError::archive_damage(fixed, detail);
}

}  // namespace vurn
