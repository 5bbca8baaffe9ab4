// Start-up of vurn-native: parse the arguments, print a help text or dispatch one action, and
// turn any failure (standard output that could not be written included, and an archive cut while
// it is read) into its "error=" line and exit code.
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "commands/command_dispatch.hpp"
#include "commands/command_line.hpp"
#include "studies/study_table.hpp"
#include "vurn/cli.hpp"

namespace {

int run(int argc, char** argv) {
    vurn::install_archive_fault_report();
    try {
        const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
        const vurn::ParsedCommandLine parsed = vurn::parse_command_line(arguments, vurn::study_commands());
        switch (parsed.help) {
            case vurn::HelpRequest::version: vurn::print_version(); return 0;
            case vurn::HelpRequest::usage: vurn::print_usage(); return 0;
            case vurn::HelpRequest::help_verify: vurn::print_help_verify(); return 0;
            case vurn::HelpRequest::help_examples: vurn::print_help_examples(); return 0;
            case vurn::HelpRequest::none: break;
        }
        if (vurn::dispatch_command(parsed.options, vurn::study_commands()) == vurn::CommandOutcome::usage_fallback) {
            vurn::print_usage();
            return 1;
        }
        return 0;
    } catch (const std::exception& failure) {
        return vurn::report_failure(failure);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that closes the pipe early (`| head`) must cost a failed write, reported as the
    // standard output that could not be written, not a death by signal with no error line.
    std::signal(SIGPIPE, SIG_IGN);
    return vurn::finish_standard_output(run(argc, argv));
}
