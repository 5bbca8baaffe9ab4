// The option loop. Every argument is compared with the option texts in one fixed order; an
// option that needs a value matches only when another argument follows, so a value option
// standing last falls through to the unknown-argument failure.
#include "commands/command_line.hpp"

#include <cstddef>

#include "format/text_fields.hpp"
#include "platform/error.hpp"

namespace vurn {
namespace {

// The "=" belongs to the prefix, so a bare "--verify" never matches it, and cutting the prefix off
// leaves just the mode: "--verify=full" gives "full".
constexpr std::string_view VERIFY_PREFIX = "--verify=";
constexpr std::string_view MANIFEST_MODE_PREFIX = "--manifest-mode=";

// Two dashes are needed, so "-h" counts as an ordinary value: "--inspect -h" takes "-h" as the
// archive name.
bool begins_with_dashes(std::string_view argument) { return argument.starts_with("--"); }

// Only the "=" form sets the metadata flags; the separate form sets the text alone, which the
// bundle packer's option building reads as well, so both spellings end the same way there.
void apply_manifest_mode_flags(CliOptions& options, std::string_view mode) {
    // The flags are only ever switched on here; a later "--manifest-mode=json" replaces the text
    // but leaves a flag set earlier as it was.
    if (mode == MANIFEST_MODE_P9_V4 || mode == MANIFEST_MODE_P7B_V3) options.metadata_compaction = true;
    if (mode == MANIFEST_MODE_P9_V5) options.prefix_offset_metadata = true;
}

// Options that set a command flag and take the archive as their value.
bool* archive_command_flag(CliOptions& options, std::string_view argument) {
    // Hands back the field without setting it, because the caller must first see that an archive
    // follows. Null means the argument is none of these commands.
    if (argument == "--list") return &options.list;
    if (argument == "--extract") return &options.extract;
    if (argument == "--extract-file") return &options.extract_file;
    if (argument == "--update-file") return &options.update_file;
    if (argument == "--update-files") return &options.update_files;
    if (argument == "--delete-file") return &options.delete_file;
    if (argument == "--rename-file") return &options.rename_file;
    return nullptr;
}

// Flags that take no value, so the caller sets them without looking at the next argument.
bool* plain_flag(CliOptions& options, std::string_view argument) {
    if (argument == "--families") return &options.families;
    if (argument == "--explain-plan") return &options.explain_plan;
    if (argument == "--self-test") return &options.self_test;
    if (argument == "--hw-status") return &options.hw_status;
    if (argument == "--experimental-metadata-compaction") return &options.metadata_compaction;
    if (argument == "--experimental-prefix-offset-metadata" || argument == "--experimental-prefix-metadata")
        return &options.prefix_offset_metadata;
    return nullptr;
}

// Picks the field that a path option fills. The caller assigns it only when a value follows, so a
// repeated option overwrites and the last one wins.
std::filesystem::path* path_value(CliOptions& options, std::string_view argument) {
    if (argument == "--output") return &options.output;
    if (argument == "--input") return &options.input;
    if (argument == "--plan-report") return &options.plan_report;
    if (argument == "--perf-report") return &options.perf_report;
    if (argument == "--oracle-plan") return &options.oracle_plan;
    return nullptr;
}

// The same lookup for options stored as plain text. No text is checked here, so a wrong variant or
// profile name passes the option loop.
std::string* text_value(CliOptions& options, std::string_view argument) {
    if (argument == "--why") return &options.why_path;
    if (argument == "--path") return &options.path;
    if (argument == "--to" || argument == "--new-path") return &options.to_path;
    if (argument == "--variant") return &options.variant;
    if (argument == "--schedule") return &options.schedule;
    if (argument == "--profile") return &options.profile;
    return nullptr;
}

// The arguments and the place reached in them. A value is taken only where has_next holds.
class ArgumentCursor {
public:
    // Holds a view, not a copy: the argument strings must outlive the cursor.
    explicit ArgumentCursor(std::span<const std::string> arguments) : arguments_(arguments) {}
    bool at_end() const { return index_ >= arguments_.size(); }
    const std::string& current() const { return arguments_[index_]; }
    // Adding to the index rather than subtracting from the size keeps the test right for an empty
    // list, where size() - 1 would wrap around.
    bool has_next() const { return index_ + 1 < arguments_.size(); }
    // A following argument that does not start with "--" is this option's value.
    bool next_is_value() const { return has_next() && !begins_with_dashes(arguments_[index_ + 1]); }
    // Steps onto the value and leaves the cursor there; the loop's advance() then moves past it.
    // With {"--list", "a", "--decode"} the index goes 0, 1 here, then 2. Call only after
    // has_next() or next_is_value() held.
    const std::string& take_next() { return arguments_[++index_]; }
    void advance() { ++index_; }

private:
    std::span<const std::string> arguments_;
    std::size_t index_ = 0;
};

// The commands and the flags that stand alone.
bool take_command_or_flag(CliOptions& options, const std::string& argument, ArgumentCursor& cursor) {
    if (argument == "--inspect") {
        options.inspect = true;
        // The archive is optional here; without one, a name given by "--archive" before or after
        // still stands.
        if (cursor.next_is_value()) options.archive = UserPath::named_on_command_line(cursor.take_next());
        return true;
    }
    if (argument == "--decode") {
        options.decode = true;
        return true;
    }
    if (argument == "--pack") {
        options.pack = true;
        return true;
    }
    // Any following argument is taken, even one with dashes: "--pack-folder --list" makes "--list"
    // the input folder. The value lands in the same field as "--input", so the later of the two
    // wins.
    if ((argument == "--analyze-folder" || argument == "--pack-folder") && cursor.has_next()) {
        (argument == "--analyze-folder" ? options.analyze_folder : options.pack_folder) = true;
        options.input = cursor.take_next();
        return true;
    }
    if (bool* flag = archive_command_flag(options, argument); flag && cursor.has_next()) {
        *flag = true;
        options.archive = UserPath::named_on_command_line(cursor.take_next());
        return true;
    }
    if (bool* flag = plain_flag(options, argument)) {
        *flag = true;
        return true;
    }
    // False promises that neither the options nor the cursor were touched, which lets the loop
    // offer the same argument to the next function. The other take_ functions keep this rule too.
    return false;
}

bool take_study(CliOptions& options, std::string_view argument, StudyTable studies) {
    const std::size_t study = study_index(studies, argument);
    // The first test treats an index past the table as no match; the second keeps set() within the
    // bitset, which would throw for a table longer than STUDY_COUNT.
    if (study >= studies.size() || study >= STUDY_COUNT) return false;
    options.studies.set(study);
    return true;
}

// "--verify" followed by an archive is the verify command; standing alone, or as "--verify=",
// it sets the mode of the command it goes with.
bool take_verify(CliOptions& options, const std::string& argument, ArgumentCursor& cursor) {
    if (argument == "--verify") {
        if (cursor.next_is_value()) {
            options.verify_command = true;
            options.archive = UserPath::named_on_command_line(cursor.take_next());
        } else {
            options.verify_mode = VerifyMode::Full;
            // Records that a mode was given, since verify_mode alone cannot tell "--verify=off"
            // from its default, Off.
            options.verify_mode_explicit = true;
        }
        return true;
    }
    if (argument.starts_with(VERIFY_PREFIX)) {
        // "--verify=" with nothing after it passes an empty text, which is no known mode and
        // fails.
        options.verify_mode = parse_verify_mode(std::string_view(argument).substr(VERIFY_PREFIX.size()));
        options.verify_mode_explicit = true;
        return true;
    }
    return false;
}

bool take_value_option(CliOptions& options, const std::string& argument, ArgumentCursor& cursor) {
    if (argument == "--archive" && cursor.has_next()) {
        options.archive = UserPath::named_on_command_line(cursor.take_next());
        return true;
    }
    if (std::filesystem::path* value = path_value(options, argument); value && cursor.has_next()) {
        *value = cursor.take_next();
        return true;
    }
    if (std::string* value = text_value(options, argument); value && cursor.has_next()) {
        *value = cursor.take_next();
        return true;
    }
    if (argument == "--manifest-mode" && cursor.has_next()) {
        options.manifest_mode = cursor.take_next();
        return true;
    }
    if (argument.starts_with(MANIFEST_MODE_PREFIX)) {
        // The text is stored unchecked, even when empty; only the three experimental names have a
        // further effect here.
        options.manifest_mode = argument.substr(MANIFEST_MODE_PREFIX.size());
        apply_manifest_mode_flags(options, options.manifest_mode);
        return true;
    }
    return false;
}

// Asked last, so a help option standing where a value is expected is consumed as that value:
// "--list --help" names an archive "--help".
HelpRequest help_request(std::string_view argument) {
    if (argument == "--version") return HelpRequest::version;
    if (argument == "--help-verify") return HelpRequest::help_verify;
    if (argument == "--help-examples") return HelpRequest::help_examples;
    if (argument == "--help" || argument == "-h") return HelpRequest::usage;
    return HelpRequest::none;
}

}  // namespace

// The exit-code table searches for these words ahead of the path-safety texts, so "unknown
// argument: --unsafe" gives 1, not 3. Rewording the prefix can change the exit code.
std::string unknown_argument_message(std::string_view argument) {
    return std::string(MSG_UNKNOWN_ARGUMENT) + std::string(argument);
}

std::string unsupported_verify_mode_message(std::string_view text) {
    return std::string(MSG_UNSUPPORTED_VERIFY_MODE) + std::string(text);
}

VerifyMode parse_verify_mode(std::string_view text) {
    if (text == "off") return VerifyMode::Off;
    if (text == "checksums-only") return VerifyMode::ChecksumsOnly;
    if (text == "full-no-write" || text == "safe") return VerifyMode::FullNoWrite;
    if (text == "full") return VerifyMode::Full;
    // Relies on fail() not returning, as no mode is left to give back.
    fail(unsupported_verify_mode_message(text));
}

VerifyMode effective_verify_mode(const CliOptions& options) {
    // An explicit "off" is honoured; only when no mode was given does FullNoWrite replace the
    // field's default.
    return options.verify_mode_explicit ? options.verify_mode : VerifyMode::FullNoWrite;
}

ParsedCommandLine parse_command_line(std::span<const std::string> arguments, StudyTable studies) {
    ParsedCommandLine parsed;
    CliOptions& options = parsed.options;
    for (ArgumentCursor cursor(arguments); !cursor.at_end(); cursor.advance()) {
        // Refers to the string itself, not to the cursor's place, so it still names the option
        // after take_next() has moved on.
        const std::string& argument = cursor.current();
        // Evaluation stops at the first function that accepts, so one argument is never applied
        // twice.
        if (take_command_or_flag(options, argument, cursor) || take_study(options, argument, studies) ||
            take_verify(options, argument, cursor) || take_value_option(options, argument, cursor))
            continue;
        if (const HelpRequest help = help_request(argument); help != HelpRequest::none) {
            // The options gathered so far are returned along with the request.
            parsed.help = help;
            return parsed;
        }
        fail(unknown_argument_message(argument));
    }
    return parsed;
}

}  // namespace vurn
