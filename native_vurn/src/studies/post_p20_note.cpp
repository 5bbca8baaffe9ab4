// The post-P20 note is a fixed text: the p9-v5 writer stays experimental, and what comes next.
#include "studies/post_p20_note.hpp"

#include <iostream>

#include "harness/report_files.hpp"
#include "platform/report_text.hpp"

namespace vurn {
namespace {

// Keeps a complete Markdown note as a constant and writes it under a fixed name in the output
// folder; the text takes no figures from the run and no gate is tested here, so calling it at the
// right moment is up to the caller.
constexpr std::string_view POST_P20_NOTE_TEXT =
    "# Native VURN Post-P20 Next Steps\n"
    "\n"
    "P20 result: keep p9-v5 experimental. Do not promote it to default in this sprint.\n"
    "\n"
    "Recommended P21 direction:\n"
    "\n"
    "1. Run a broader promotion test for `p9-v5-experimental` on real beta folders before considering default "
    "changes.\n"
    "2. Keep p9-v3/P7B as the default writer until promotion gates explicitly pass.\n"
    "3. Move planner code into `auto_mixed`/planner modules to reduce `main` risk.\n"
    "4. Continue real-world beta testing with the RC package and explicit p9-v4/p9-v5 experiments.\n"
    "5. Consider logs/json/csv family planning only as a separate future sprint, not as a hidden metadata change.\n"
    "6. Keep P10 safety and default writer behavior as hard gates.\n"
    "\n"
    "No ZIP/tar.gz/7z superiority claim is made.\n";

}  // namespace

void write_post_p20_next_steps(const std::filesystem::path& output) {
    const std::filesystem::path note = output / POST_P20_NOTE_NAME;
    write_report_text(note, POST_P20_NOTE_TEXT);
    // Printed after the write has returned, so the line stands for a note that was written; a
    // write that fails ends the function before it.
    std::cout << "post_p20_next_steps=" << report_path_text(note) << "\n";
}

}  // namespace vurn
