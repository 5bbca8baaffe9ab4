// The CSV matrices of the studies: put in place at the start of a fresh run with their header
// line, one row added and flushed as each dataset completes, so a run that ends half-way leaves the
// rows it finished. Lines end in LF. The matrix is a new file of the program's own, made and
// renamed over its name as every side file is (platform/file_replace): a link or a FIFO at the name
// is replaced, never followed or waited on, and another user's entry there in a shared folder is
// refused.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vurn {

class StudyCsv {
public:
    // Makes the missing parent folders, then puts a new file holding the header line at the path.
    // A refusal of the shared-folder rules fails with its message (class 3); any other failure
    // raises "cannot write file: " + path (or the folders' failure).
    StudyCsv(std::filesystem::path path, std::string_view header);
    ~StudyCsv();
    StudyCsv(const StudyCsv&) = delete;
    StudyCsv& operator=(const StudyCsv&) = delete;

    // Writes the row and a line feed, through to the file.
    void add_row(std::string_view row);
    const std::filesystem::path& path() const { return path_; }

private:
    void write_line(std::string_view line);

    std::filesystem::path path_;
    int fd_ = -1;
};

// The fields joined by "," with each one escaped by csv_escape.
std::string csv_row(std::initializer_list<std::string_view> fields);

// "true" or "false", as every matrix and report line writes a flag.
inline std::string_view bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace vurn
