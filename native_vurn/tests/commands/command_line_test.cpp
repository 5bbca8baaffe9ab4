// The option loop: which argument vectors fill which options, which fail with which message,
// and where a help request stops the loop; plus the verify-mode texts and the bundle options
// that pack-folder and the update commands derive from the options.
#include "commands/command_line.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/command_dispatch.hpp"
#include "commands/exit_codes.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "studies/study_table.hpp"

namespace vurn {
namespace {

// Binds the real study table, so the study flags these tests use are the ones the table defines.
// The vector holds only the arguments, with no program name in front. A bad argument leaves as a
// VurnError, which fails a test unless it goes through parse_failure; a help request comes back as
// a value in the result.
ParsedCommandLine parse(const std::vector<std::string>& arguments) { return parse_command_line(arguments, study_commands()); }

// Turns the thrown message into a value that a table row can compare. The fixed text returned
// after a successful parse matches no expected message, so a vector that is wrongly accepted fails
// its row. Exceptions other than VurnError pass through to the test.
std::string parse_failure(const std::vector<std::string>& arguments) {
    try {
        parse(arguments);
    } catch (const VurnError& e) {
        return e.what();
    }
    return "(no failure)";
}

// One row of the table below. The check sees only the options, because the loop itself asserts
// that no help request was made; the name labels a failure.
struct ParseCase {
    const char* name;
    std::vector<std::string> arguments;
    std::function<void(const CliOptions&)> check;
};

TEST(ParseCommandLine, FillsOptionsInArgumentOrder) {
    // Each row is parsed on its own, so flags and values never carry over from one row to the
    // next.
    const ParseCase cases[] = {
        {"defaults", {},
         [](const CliOptions& o) {
             EXPECT_TRUE(o.archive.empty());
             EXPECT_EQ(o.oracle_plan, "experiments/06_vurn_archive/raw/support_cut_plan.json");
             EXPECT_EQ(o.variant, "checkpointed_qdx");
             EXPECT_EQ(o.schedule, "original");
             EXPECT_EQ(o.manifest_mode, "json");
             EXPECT_EQ(o.profile, "auto-mixed");
             // Off is only the stored default. Together with verify_mode_explicit being false it
             // becomes FullNoWrite in effective_verify_mode, so the two fields must be read as a
             // pair.
             EXPECT_EQ(o.verify_mode, VerifyMode::Off);
             EXPECT_FALSE(o.verify_mode_explicit);
             EXPECT_TRUE(o.studies.none());
         }},
        {"archive commands take their archive",
         {"--extract", "a.vurn", "--output", "out"},
         [](const CliOptions& o) {
             EXPECT_TRUE(o.extract);
             EXPECT_EQ(o.archive.path(), "a.vurn");
             EXPECT_EQ(o.output, "out");
         }},
        {"a later value replaces an earlier one",
         {"--list", "a.vurn", "--archive", "b.vurn", "--profile", "store", "--profile", "generic"},
         [](const CliOptions& o) {
             // The flag and the archive are separate state: --list sets its flag and stores
             // a.vurn, then --archive replaces the path with b.vurn and leaves the flag set.
             EXPECT_TRUE(o.list);
             EXPECT_EQ(o.archive.path(), "b.vurn");
             EXPECT_EQ(o.profile, "generic");
         }},
        {"a value option takes the next argument even when it begins with --",
         {"--output", "--list", "--path", "--verify"},
         [](const CliOptions& o) {
             // The value is taken without looking at its form. "--list" becomes the output and
             // "--verify" the path, so neither runs as an option.
             EXPECT_EQ(o.output, "--list");
             EXPECT_FALSE(o.list);
             EXPECT_EQ(o.path, "--verify");
             EXPECT_FALSE(o.verify_mode_explicit);
         }},
        {"pack-folder and analyze-folder set the input",
         {"--pack-folder", "dir1", "--analyze-folder", "dir2"},
         [](const CliOptions& o) {
             // Both folder commands write the same input field, so dir2 replaces dir1 while both
             // command flags stay set.
             EXPECT_TRUE(o.pack_folder);
             EXPECT_TRUE(o.analyze_folder);
             EXPECT_EQ(o.input, "dir2");
         }},
        {"inspect takes a following archive",
         {"--inspect", "a.vurn", "--families"},
         [](const CliOptions& o) {
             EXPECT_TRUE(o.inspect);
             EXPECT_TRUE(o.families);
             EXPECT_EQ(o.archive.path(), "a.vurn");
         }},
        {"inspect leaves an option for the loop",
         {"--inspect", "--archive", "a.vurn", "--why", "src/app.js"},
         [](const CliOptions& o) {
             // The archive after --inspect is optional and is taken only when the next argument
             // does not begin with "--". Here --archive is left for the loop, which then reads
             // a.vurn as its value.
             EXPECT_TRUE(o.inspect);
             EXPECT_EQ(o.archive.path(), "a.vurn");
             EXPECT_EQ(o.why_path, "src/app.js");
         }},
        {"inspect standing last", {"--inspect"},
         [](const CliOptions& o) {
             // Unlike --list, which fails when nothing follows it, --inspect in last place parses
             // and leaves the archive empty.
             EXPECT_TRUE(o.inspect);
             EXPECT_TRUE(o.archive.empty());
         }},
        {"verify with an archive is the verify command and sets no mode",
         {"--verify", "a.vurn"},
         [](const CliOptions& o) {
             // The next argument decides what --verify means: a plain text makes it the verify
             // command with that archive, while nothing or an option makes it a mode setting.
             EXPECT_TRUE(o.verify_command);
             EXPECT_EQ(o.archive.path(), "a.vurn");
             EXPECT_EQ(o.verify_mode, VerifyMode::Off);
             EXPECT_FALSE(o.verify_mode_explicit);
         }},
        {"a bare verify standing last is mode full", {"--pack-folder", "d", "--verify"},
         [](const CliOptions& o) {
             // The "d" already belongs to --pack-folder, so nothing is left after --verify and it
             // sets mode full.
             EXPECT_FALSE(o.verify_command);
             EXPECT_EQ(o.verify_mode, VerifyMode::Full);
             EXPECT_TRUE(o.verify_mode_explicit);
         }},
        {"a bare verify before an option is mode full and the option is read",
         {"--verify", "--list", "a.vurn"},
         [](const CliOptions& o) {
             // The argument after --verify is examined but not consumed; otherwise --list would be
             // lost and a.vurn would stand alone as an unknown argument.
             EXPECT_FALSE(o.verify_command);
             EXPECT_TRUE(o.list);
             EXPECT_EQ(o.archive.path(), "a.vurn");
             EXPECT_EQ(o.verify_mode, VerifyMode::Full);
         }},
        {"verify= modes, the last one wins",
         {"--verify=full", "--verify=safe"},
         [](const CliOptions& o) {
             // "safe" is a second text for FullNoWrite, so the later value replaces Full from the
             // first argument.
             EXPECT_EQ(o.verify_mode, VerifyMode::FullNoWrite);
             EXPECT_TRUE(o.verify_mode_explicit);
         }},
        {"to and new-path are one option",
         {"--to", "a", "--new-path", "b"},
         [](const CliOptions& o) { EXPECT_EQ(o.to_path, "b"); }},
        {"manifest-mode= with p9-v4 sets metadata compaction",
         {"--manifest-mode=p9-v4-experimental"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.manifest_mode, "p9-v4-experimental");
             EXPECT_TRUE(o.metadata_compaction);
             EXPECT_FALSE(o.prefix_offset_metadata);
         }},
        {"manifest-mode= with p7b-v3 sets metadata compaction",
         {"--manifest-mode=p7b-v3-experimental"},
         [](const CliOptions& o) { EXPECT_TRUE(o.metadata_compaction); }},
        {"manifest-mode= with p9-v5 sets prefix-offset metadata, and the flag stays set",
         {"--manifest-mode=p9-v5-experimental", "--manifest-mode", "compact"},
         [](const CliOptions& o) {
             // The second --manifest-mode replaces the text but does not clear the flag set by the
             // first, so the order of the two options matters.
             EXPECT_EQ(o.manifest_mode, "compact");
             EXPECT_TRUE(o.prefix_offset_metadata);
         }},
        {"the experimental flags",
         {"--experimental-metadata-compaction", "--experimental-prefix-metadata"},
         [](const CliOptions& o) {
             EXPECT_TRUE(o.metadata_compaction);
             EXPECT_TRUE(o.prefix_offset_metadata);
         }},
        {"study flags, CI gates included",
         {"--run-ci-full", "--run-native-phases", "--run-p22-payload-preconditioners"},
         [](const CliOptions& o) {
             // Each study flag sets the bit at its index in the study table. The CI flag is the
             // last row, hence STUDY_COUNT - 1, and --run-native-phases is row 0; the count covers
             // the third flag.
             EXPECT_EQ(o.studies.count(), 3u);
             EXPECT_TRUE(o.studies.test(0));
             EXPECT_TRUE(o.studies.test(STUDY_COUNT - 1));
         }},
        {"plain command flags",
         {"--decode", "--pack", "--self-test", "--hw-status", "--explain-plan"},
         [](const CliOptions& o) {
             EXPECT_TRUE(o.decode && o.pack && o.self_test && o.hw_status && o.explain_plan);
         }},
        {"file values",
         {"--input", "-", "--plan-report", "p.json", "--perf-report", "perf.json", "--oracle-plan", "o.json",
          "--variant", "greedy_event_local", "--schedule", "reversed"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.input, "-");
             EXPECT_EQ(o.plan_report, "p.json");
             EXPECT_EQ(o.perf_report, "perf.json");
             EXPECT_EQ(o.oracle_plan, "o.json");
             EXPECT_EQ(o.variant, "greedy_event_local");
             EXPECT_EQ(o.schedule, "reversed");
         }},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedCommandLine parsed = parse(c.arguments);
        EXPECT_EQ(parsed.help, HelpRequest::none);
        c.check(parsed.options);
    }
}

TEST(ParseCommandLine, FailsWithTheMessageOfTheFirstBadArgument) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // An option that lacks its required value is reported as an unknown argument under its own
    // name, as with a lone --output. Matching is case-sensitive, and "--verify=" is an empty mode
    // text, not a bare --verify. In the rows with two arguments the first one decides, so --x
    // fails before --help is reached.
    const Case cases[] = {
        {{"--bogus"}, unknown_argument_message("--bogus")},
        {{"extract"}, unknown_argument_message("extract")},
        {{"--output"}, unknown_argument_message("--output")},
        {{"--list"}, unknown_argument_message("--list")},
        {{"--pack-folder"}, unknown_argument_message("--pack-folder")},
        {{"--manifest-mode"}, unknown_argument_message("--manifest-mode")},
        {{"--VERSION"}, unknown_argument_message("--VERSION")},
        {{"--verify=Safe"}, unsupported_verify_mode_message("Safe")},
        {{"--verify="}, unsupported_verify_mode_message("")},
        {{"--x", "--help"}, unknown_argument_message("--x")},
        {{"--verify=fast", "--bogus"}, unsupported_verify_mode_message("fast")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string message = parse_failure(c.arguments);
        EXPECT_EQ(message, c.message);
        // The exit code is looked up from the message text, so rewording a message can change the
        // code a command returns.
        EXPECT_EQ(exit_code_for_error(message), 1);
    }
}

TEST(ParseCommandLine, HelpAndVersionStopTheLoopWhereTheyStand) {
    struct Case {
        std::vector<std::string> arguments;
        HelpRequest help;
    };
    // A request ends the loop at once, which is why --bogus after --help raises no error. Options
    // read before the request do not suppress it, as the --list row shows.
    const Case cases[] = {
        {{"--version"}, HelpRequest::version},
        {{"--help"}, HelpRequest::usage},
        {{"-h"}, HelpRequest::usage},
        {{"--help-verify"}, HelpRequest::help_verify},
        {{"--help-examples"}, HelpRequest::help_examples},
        {{"--help", "--bogus"}, HelpRequest::usage},        // later arguments are not looked at
        {{"--version", "--help"}, HelpRequest::version},    // the first request wins
        {{"--list", "a.vurn", "--help-verify"}, HelpRequest::help_verify},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.arguments).help, c.help);

    // "-h" is no option beginning with "--", so a bare --verify takes it as its archive.
    const ParsedCommandLine taken = parse({"--verify", "-h"});
    EXPECT_EQ(taken.help, HelpRequest::none);
    EXPECT_EQ(taken.options.archive.path(), "-h");
}

TEST(ParseVerifyMode, AcceptsTheFiveTextsExactly) {
    EXPECT_EQ(parse_verify_mode("off"), VerifyMode::Off);
    EXPECT_EQ(parse_verify_mode("checksums-only"), VerifyMode::ChecksumsOnly);
    EXPECT_EQ(parse_verify_mode("full-no-write"), VerifyMode::FullNoWrite);
    EXPECT_EQ(parse_verify_mode("safe"), VerifyMode::FullNoWrite);
    EXPECT_EQ(parse_verify_mode("full"), VerifyMode::Full);
    // Each text is a near miss: wrong case, a trailing space, an unlisted word and a mere prefix
    // of "checksums-only".
    for (const char* bad : {"FULL", "full ", "none", "checksums"}) EXPECT_THROW(parse_verify_mode(bad), VurnError);
}

TEST(EffectiveVerifyMode, IsFullNoWriteUnlessAModeWasGiven) {
    EXPECT_EQ(effective_verify_mode(parse({}).options), VerifyMode::FullNoWrite);
    // Gives the same VerifyMode::Off as the default, but the explicit flag is now set, so Off is
    // kept and not raised to FullNoWrite.
    EXPECT_EQ(effective_verify_mode(parse({"--verify=off"}).options), VerifyMode::Off);
    EXPECT_EQ(effective_verify_mode(parse({"--verify"}).options), VerifyMode::Full);
    // The verify command sets no mode.
    EXPECT_EQ(effective_verify_mode(parse({"--verify", "a.vurn"}).options), VerifyMode::FullNoWrite);
}

TEST(CommandBundleOptions, TakeTheMetadataSwitchesFromModeTextAndFlags) {
    struct Case {
        std::vector<std::string> arguments;
        bool compaction;
        bool prefix_offset;
    };
    // Both spellings of --manifest-mode, with a space and with "=", must lead to the same
    // switches, and the experimental flags must work with no mode text at all.
    const Case cases[] = {
        {{}, false, false},
        {{"--manifest-mode", "p9-v4-experimental"}, true, false},
        {{"--manifest-mode=p9-v4-experimental"}, true, false},
        {{"--manifest-mode", "p7b-v3-experimental"}, true, false},
        {{"--manifest-mode", "p9-v5-experimental"}, false, true},
        {{"--manifest-mode=p9-v5-experimental"}, false, true},
        {{"--manifest-mode", "compact"}, false, false},
        {{"--experimental-metadata-compaction", "--experimental-prefix-offset-metadata"}, true, true},
    };
    for (const Case& c : cases) {
        const BundleOptions options = command_bundle_options(parse(c.arguments).options);
        EXPECT_EQ(options.metadata_compaction, c.compaction) << c.arguments.size();
        EXPECT_EQ(options.prefix_offset_metadata, c.prefix_offset) << c.arguments.size();
    }
    // Filled by hand, without the parser, so the failure can only come from
    // command_bundle_options.
    CliOptions unknown_profile;
    unknown_profile.profile = "fast";
    try {
        command_bundle_options(unknown_profile);
        // Reached only when nothing was thrown; without it the test would pass silently.
        ADD_FAILURE() << "an unknown profile was accepted";
    } catch (const VurnError& e) {
        // The std::string makes this a comparison of text; two C strings would be compared by
        // address.
        EXPECT_EQ(std::string(e.what()), "unsupported pack-folder profile: fast");
        EXPECT_EQ(exit_code_for_error(e.what()), 1);
    }
}

TEST(StudyCommands, TableHasEveryStudyOnceWithEighteenInputStudies) {
    const auto studies = study_commands();
    // Fatal on a mismatch, because the front, back and size - 3 accesses below rely on the table
    // having its full length.
    ASSERT_EQ(studies.size(), STUDY_COUNT);
    std::size_t input_studies = 0;
    for (std::size_t i = 0; i < studies.size(); ++i) {
        // Looking up each row's own flag must return that row. This also rules out duplicates: two
        // rows with one flag would get the same index, and one of them would fail.
        EXPECT_EQ(study_index(studies[i].flag), i) << studies[i].flag;
        if (studies[i].takes_input) ++input_studies;
    }
    EXPECT_EQ(input_studies, 18u);
    EXPECT_EQ(studies.front().flag, "--run-native-phases");
    EXPECT_EQ(studies[studies.size() - 3].flag, "--run-p22-payload-preconditioners");
    EXPECT_EQ(studies.back().flag, "--run-ci-full");
    // A flag that is not in the table yields STUDY_COUNT, one past the last valid index, so a
    // caller must test for it before using the result as a position.
    EXPECT_EQ(study_index("--run-p21"), STUDY_COUNT);
}

}  // namespace
}  // namespace vurn
