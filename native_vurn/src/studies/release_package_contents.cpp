// The fixed content of a release folder. The scripts and sample files are LF text without a
// byte-order mark; every file goes in place by one rename, so a link planted in a release folder
// is replaced, never written through, and a failed write leaves no half file.
#include "studies/release_package_contents.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "corpora/corpus_primitives.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "harness/report_files.hpp"
#include "platform/folder_walk.hpp"
#include "platform/path_status.hpp"
#include "platform/report_text.hpp"
#include "vurn/version.hpp"

namespace vurn {
namespace fs = std::filesystem;

// The smoke script enters its own folder once and names everything from there: the study runs it
// as whoever runs the study, inside a folder of the run's own, and a path spelled from `pwd` would
// walk again, by name, through every folder above that one.
std::string smoke_script_text() {
    // `set -e` ends the script at the first command that fails, so the closing echo is reached
    // only after every check. Emptying CDPATH makes `cd` ignore the caller's search list. The work
    // folder is deleted up front, so a second run cannot pass on files left by the first.
    // SMOKE_OK_LINE lands between single quotes and so must not contain one.
    return "#!/bin/sh\n"
           "set -e\n"
           "CDPATH= cd -- \"$(dirname -- \"$0\")\"\n"
           "Exe=./vurn-native\n"
           "Work=sample/smoke_work\n"
           "Sample=sample/project\n"
           "Archive=\"$Work/sample.vurn\"\n"
           "Extract=\"$Work/restored\"\n"
           "One=\"$Work/app.js\"\n"
           "if [ -e \"$Work\" ]; then rm -rf -- \"$Work\"; fi\n"
           "mkdir -p -- \"$Work\"\n"
           "\"$Exe\" --version\n"
           "\"$Exe\" --self-test\n"
           "\"$Exe\" --hw-status\n"
           "\"$Exe\" --pack-folder \"$Sample\" --archive \"$Archive\"\n"
           "\"$Exe\" --inspect \"$Archive\" --families\n"
           "\"$Exe\" --inspect \"$Archive\" --why 'src/app.js'\n"
           "\"$Exe\" --list \"$Archive\"\n"
           "\"$Exe\" --verify \"$Archive\" --verify=safe\n"
           "\"$Exe\" --extract-file \"$Archive\" --path 'src/app.js' --output \"$One\"\n"
           "\"$Exe\" --extract \"$Archive\" --output \"$Extract\"\n"
           "if [ ! -e \"$One\" ]; then echo 'extract-file output missing' >&2; exit 1; fi\n"
           "if [ ! -e \"$Extract/src/app.js\" ]; then echo 'full extract output missing' >&2; exit 1; fi\n"
           "echo '" +
           std::string(SMOKE_OK_LINE) + "'\n";
}

std::string sample_commands_text() {
    // Root is made absolute here, so the commands work from whatever folder the caller is in.
    // Without the empty CDPATH, `cd` could print the folder it found, and that line would end up
    // in Root next to the output of `pwd`. The archive stays in `sample` afterwards.
    return "#!/bin/sh\n"
           "set -e\n"
           "Root=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd)\n"
           "Exe=\"$Root/vurn-native\"\n"
           "Sample=\"$Root/sample/project\"\n"
           "Archive=\"$Root/sample/sample.vurn\"\n"
           "\"$Exe\" --pack-folder \"$Sample\" --archive \"$Archive\"\n"
           "\"$Exe\" --inspect \"$Archive\" --families\n"
           "\"$Exe\" --inspect \"$Archive\" --why 'src/app.js'\n"
           "\"$Exe\" --verify \"$Archive\" --verify=safe\n";
}

std::string readme_first_text() {
    return "# README FIRST\n"
           "\n"
           "1. Run `./smoke_test.sh`.\n"
           "2. Try `./sample_commands.sh`.\n"
           "3. Use `--verify=safe` for normal checks.\n"
           "4. This is not a ZIP/tar.gz replacement claim.\n";
}

// Builds the Markdown from top to bottom by appending sections. The caller's profile goes in
// unescaped between backticks, so it should hold neither a backtick nor a line break.
std::string release_notes_text(std::string_view build_profile) {
    std::string text = std::string("# ") + VERSION_TEXT + " Release Notes\n\n";
    // The std::string at the front makes each `+` join text; two plain character arrays cannot be
    // added.
    text += std::string(VERSION_TEXT) +
            " is a native Linux release-candidate package for the inspectable `.vurn` archive workflow.\n\n";
    text += "- Build profile: `" + std::string(build_profile) + "`\n";
    text += std::string("- Manifest readers: `") + MANIFEST_SUPPORT_VERSIONS + "`\n\n";
    text +=
        "## What It Can Do\n\n"
        "- Pack a folder deterministically with the default `auto-mixed` profile.\n"
        "- Explain the family and method chosen for a file with `--inspect --why <path>`.\n"
        "- List an archive's contents and inspect its family breakdown.\n"
        "- Verify with `checksums-only`, `safe`/`full-no-write`, or `full` restored-tree verification.\n"
        "- Extract a whole archive or one file, with SHA-256 checks before anything is written.\n"
        "- Read compact manifest v1, P7B bundle manifest v2 and P9 auto-mixed manifest v3 archives.\n\n";
    text +=
        "## What It Does Not Claim\n\n"
        "- No general superiority claim over ZIP, tar.gz, 7z, zstd or brotli.\n"
        "- No production archival durability guarantee yet.\n"
        "- No new compression method in this RC package.\n\n";
    text +=
        "## Known Limitations\n\n"
        "- Media and precompressed data are usually stored as they are (STORE, guarded).\n"
        "- tar.gz remains a strong solid-stream baseline and is often smaller on the tested corpora.\n"
        "- The current value is deterministic, inspectable, per-file-restorable planning.\n\n";
    text +=
        "## Verify Modes\n\n"
        "- `--verify=off`: benchmark-only.\n"
        "- `--verify=checksums-only`: container/header/footer/manifest/payload checks.\n"
        "- `--verify=full-no-write`: decode plus path/offset/SHA validation without restored-tree writes.\n"
        "- `--verify=safe`: alias for `full-no-write`; product default for `--pack-folder`.\n"
        "- `--verify=full`: decode plus validation plus restored-tree writes.\n\n";
    text +=
        "## Safety Model\n\n"
        "Extraction blocks absolute paths, path traversal, duplicate paths, Windows reserved names, trailing "
        "dot/space paths, too-long paths, corrupt payloads and invalid bundle offsets before anything is written. "
        "`safe` verification validates decode, paths, offsets and SHA-256 digests without writing a restored "
        "tree.\n\n";
    text +=
        "## Example Commands\n\n"
        "```sh\n"
        "./vurn-native --version\n"
        "./vurn-native --pack-folder sample/project --archive sample.vurn\n"
        "./vurn-native --inspect sample.vurn --families\n"
        "./vurn-native --inspect sample.vurn --why src/app.js\n"
        "./vurn-native --verify sample.vurn --verify=safe\n"
        "./vurn-native --extract-file sample.vurn --path src/app.js --output app.js\n"
        "./vurn-native --extract sample.vurn --output restored\n"
        "./smoke_test.sh\n"
        "```\n";
    return text;
}

void write_release_text(const fs::path& path, std::string_view text, bool executable) {
    // A bare file name has an empty parent, and then there is no folder to make.
    if (path.has_parent_path()) make_output_folder(path.parent_path());
    write_report_text(path, text);
    // The mode is read back only after the text is in place, because the rename puts a new file at
    // the path. The execute bits are added to what is there, so 0644 becomes 0755, and
    // LastLink::keep looks at the entry itself.
    if (executable) set_file_mode(path, path_status(path, LastLink::keep).mode | S_IXUSR | S_IXGRP | S_IXOTH);
}

namespace {

// A copy of a file's bytes at `destination`, with the permission bits `mode`.
void write_copy(const fs::path& destination, ByteView bytes, mode_t mode) {
    // The view carries its own length, so zero bytes in an archive or program are copied like the
    // rest.
    write_release_text(destination, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // This has to follow the write, which replaces the file and with it any mode set earlier.
    set_file_mode(destination, mode);
}

}  // namespace

void copy_required_file(const fs::path& source, const fs::path& destination) {
    const PathStatus status = path_status(source);
    // Only an absent source gets this message; anything else goes on to the read, which reports
    // its own failure.
    if (status.kind == PathKind::missing) fail(MSG_REQUIRED_RELEASE_FILE_MISSING, source.generic_string());
    write_copy(destination, read_file_bytes(source), status.mode);
}

void write_release_sample_project(const fs::path& folder) {
    // Clearing the folder first keeps a file from an earlier run out of the package and its
    // checksum list.
    remove_work_path(folder);
    make_output_folder(folder);
    write_release_text(folder / "src/app.js",
                       "export function greet(name){ return `hello ${name}`; }\nconsole.log(greet('vurn'));\n");
    write_release_text(folder / "src/style.css",
                       "body{font-family:system-ui;margin:2rem}.card{border:1px solid #ccc;padding:1rem}\n");
    write_release_text(folder / "docs/README.md",
                       "# VURN sample\n\nThis tiny project is bundled by the release smoke test.\n");
    write_release_text(folder / "config/app.json",
                       "{\"name\":\"vurn-sample\",\"verify\":\"safe\",\"profile\":\"auto-mixed\"}\n");
    // Size and seed are both fixed, so the file, and its line in the checksum list, stay the same
    // from run to run.
    const Bytes pixel = random_bytes(SAMPLE_PIXEL_BYTES, SAMPLE_PIXEL_SEED);
    write_release_text(folder / "media/pixel.jpg",
                       std::string_view(reinterpret_cast<const char*>(pixel.data()), pixel.size()));
}

void write_release_notes(const fs::path& path, std::string_view build_profile) {
    write_release_text(path, release_notes_text(build_profile));
}

// The walk only gathers: select_file judges the name, read checks the size and loads the bytes,
// visit stores them. Writing starts once the walk is over, so a source that cannot be read fails
// before a sample is copied. The chosen samples are all in memory together until then.
std::uint64_t copy_golden_samples(const fs::path& source, const fs::path& destination) {
    make_output_folder(destination);
    // The destination already exists at this point, so a missing set still leaves an empty samples
    // folder.
    if (!exists_at(source)) return 0;
    // Keeps what the later write needs, so the source is not opened a second time.
    struct Sample {
        fs::path name;
        Bytes bytes;
        mode_t mode = 0;
    };
    std::vector<Sample> chosen;
    FolderWalk walk;
    walk.recurse = false;
    // A link is never taken for a sample: the package holds only files that lie in the set.
    walk.follow_file_links = false;
    walk.select_file = [](std::string_view name) {
        // The match is exact in case: `a.vurn` passes, `a.VURN` and `a_future.vurn` do not. A file
        // named just `.vurn` is left out too, since std::filesystem sees no extension in it.
        return fs::path(name).extension() == GOLDEN_SAMPLE_EXTENSION &&
               name.find(GOLDEN_SAMPLE_EXCLUDED_MARK) == std::string_view::npos && !has_control_byte(name);
    };
    walk.read = [](const WalkedFile& file, Bytes& bytes) {
        // A file of exactly 2097152 bytes is still taken; one byte more leaves it out.
        if (static_cast<std::uint64_t>(file.info.st_size) > GOLDEN_SAMPLE_MAX_BYTES) return false;
        if (read_open_file(file.fd, bytes, nullptr) != 0) fail(MSG_CANNOT_OPEN_FILE, file.shown);
        return true;
    };
    // Appends without a lock, so it relies on the walk making one visit call at a time.
    walk.visit = [&chosen](std::string&& name, const struct stat& info, Bytes&& bytes) {
        chosen.push_back(Sample{fs::path(std::move(name)), std::move(bytes), info.st_mode});
        return true;
    };
    walk_folder(source, walk);
    // Sorting makes the copy order independent of the order in which the walk delivers the files.
    std::sort(chosen.begin(), chosen.end(), [](const Sample& a, const Sample& b) { return a.name < b.name; });
    for (const Sample& sample : chosen) write_copy(destination / sample.name, sample.bytes, sample.mode);
    return chosen.size();
}

bool less_by_relative_path(const std::string& a, const std::string& b) {
    // Plain char may be signed, and byte 0xC3 would then count as -61 and sort before `a` (97). As
    // unsigned it is 195 and sorts after it.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

// Call this last: a file added or changed afterwards makes the list wrong. The list is assembled
// in memory and written after the walk.
void write_sha256sums(const fs::path& release_folder) {
    // Every regular file of the package but the list itself (links are not its files), hashed on
    // the walk's workers through the descriptors it opened.
    std::vector<std::pair<std::string, std::string>> files;
    FolderWalk walk;
    walk.follow_file_links = false;
    walk.read = [](const WalkedFile& file, Bytes& digest) {
        // The comparison is with the whole relative path, so only the top-level list is skipped; a
        // file of that name in a subfolder is hashed. An old list must stay out because it is
        // about to be replaced.
        if (file.relative == SHA256SUMS_NAME) return false;
        Bytes bytes;
        if (read_open_file(file.fd, bytes, nullptr) != 0) fail(MSG_CANNOT_OPEN_FILE, file.shown);
        const std::string hex = sha256_hex_bytes(bytes);
        // Hands on the hex digest in place of the contents, so the file's bytes are freed here and
        // visit collects only short texts.
        digest.assign(hex.begin(), hex.end());
        return true;
    };
    walk.visit = [&files](std::string&& relative, const struct stat&, Bytes&& digest) {
        files.emplace_back(std::move(relative), std::string(digest.begin(), digest.end()));
        return true;
    };
    walk_folder(release_folder, walk);
    // Files come from several workers, so their arrival order can differ between runs; the sort
    // makes the list repeatable.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return less_by_relative_path(a.first, b.first); });
    std::string text;
    // Two spaces between digest and name is the layout `sha256sum -c` reads, run from the release
    // folder.
    for (const auto& [relative, digest] : files) text += digest + "  " + relative + "\n";
    write_release_text(release_folder / SHA256SUMS_NAME, text);
}

std::uint64_t count_file_lines(const fs::path& path) {
    PathStatus status;
    PathFailure failure;
    // The kind is checked before reading, so a folder or a pipe counts as 0 lines and is never
    // opened. A link to a regular file is followed.
    if (look_at_path(path.native(), LastLink::follow, status, failure) != 0 || status.kind != PathKind::regular) return 0;
    Bytes bytes;
    try {
        bytes = read_file_bytes(path);
    } catch (const VurnError&) {
        return 0;
    }
    // Needed before the last line, since back() on an empty buffer is undefined.
    if (bytes.empty()) return 0;
    const auto breaks = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), std::uint8_t{'\n'}));
    // `a\nb` has one break and an unfinished last line, giving 2; `a\nb\n` has two breaks and
    // nothing after them, also 2.
    return breaks + (bytes.back() == '\n' ? 0 : 1);
}

}  // namespace vurn
