// The files a study writes into its output folder: a CSV matrix opened at the start of a run and
// written row by row (flushed after each dataset), and whole texts such as summaries, replaced in
// one rename. Neither writes through a link at the file's own name: a link there is replaced by a
// regular file. A failed write fails with "cannot write file: " + path, never silently.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vurn {

class ReportFile {
public:
    // Creates the file, or truncates the regular file that is there.
    explicit ReportFile(std::filesystem::path path);
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Appends the line and an LF to what the next flush writes.
    void write_line(std::string_view line);
    void flush();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::string pending_;
};

// Writes the text to a new file beside the path and renames it over the path; the new file is
// removed when any step fails, so no half-written file is left under either name.
void write_report_text(const std::filesystem::path& path, std::string_view text);

}  // namespace vurn
