// Report texts put in place with one rename of a new file.
#include "harness/report_files.hpp"

#include <iostream>
#include <string>
#include <system_error>

#include "platform/error.hpp"
#include "harness/report_helpers.hpp"
#include "platform/file_io.hpp"
#include "platform/path_status.hpp"

namespace vurn {

void write_report_text(const std::filesystem::path& path, std::string_view text) {
    // A study makes its output folder first; a report never makes folders of its own.
    PathStatus parent;
    PathFailure failure;
    if (path.has_parent_path() && (look_at_path(path.parent_path().native(), LastLink::follow, parent, failure) != 0 ||
                                   parent.kind != PathKind::folder))
        fail(MSG_CANNOT_WRITE_FILE, path.generic_string());
    put_text_in_place(path, text);
}

std::string raw_outputs_lines(std::initializer_list<std::filesystem::path> files) {
    std::string lines;
    for (const std::filesystem::path& file : files) lines += "- `" + file.generic_string() + "`\n";
    return lines;
}

void print_study_report(std::string_view ok_line, std::initializer_list<ReportedFile> files) {
    std::cout << study_report_lines(ok_line, files);
}

void write_report_bytes(const std::filesystem::path& path, ByteView bytes) {
    write_report_text(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace vurn
