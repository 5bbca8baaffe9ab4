// The one kind of name a writer may follow a link at: a path the user named on the command line.
// Every other name a writer is given (a study's results and archives, a report beside an archive,
// a scratch name) is the program's own, a plain std::filesystem::path, and its writers replace a
// link at the last name instead. A path never turns into a UserPath by itself, so a writer of the
// program's own names cannot be handed to the user's rule by a slip.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace vurn {

class UserPath {
public:
    UserPath() = default;
    // Only the command line's parser (and a test acting as the user) says that a path came from the user.
    static UserPath named_on_command_line(std::filesystem::path path) { return UserPath(std::move(path)); }

    const std::filesystem::path& path() const noexcept { return path_; }
    // Read, shown in messages and handed to readers as the path it is; a writer given it as a
    // plain path treats it as one of the program's own names, the safe side.
    operator const std::filesystem::path&() const noexcept { return path_; }  // NOLINT: reads go by the path
    std::string string() const { return path_.string(); }
    const std::filesystem::path::string_type& native() const noexcept { return path_.native(); }
    bool empty() const noexcept { return path_.empty(); }

private:
    explicit UserPath(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace vurn
