// Process exit codes, derived from a failure's message text alone: an ordered list of
// substrings sorts every message into one of six classes.
#pragma once

#include <exception>
#include <string_view>

namespace vurn {

enum class ExitCode : int {
    ok = 0,
    user_input = 1,
    archive_corruption = 2,
    path_safety = 3,
    unsupported_format = 4,
    internal = 5,
};

// The class of a failure message: the first listed text found anywhere in the lower-cased
// message decides; messages that hold none of the texts are internal (5).
int exit_code_for_error(std::string_view message);
// The class of a caught failure: of a VurnError only its own words count (a path or a text from
// an archive or from the user never moves it), and one raised as damage to an archive's bytes is
// archive corruption; of a file-system error the words without its paths; of any other exception
// its whole message.
int exit_code_for_error(const std::exception& failure);

}  // namespace vurn
