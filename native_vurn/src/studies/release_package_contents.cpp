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
#include "platform/report_text.hpp"
#include "platform/thread_pool.hpp"
#include "vurn/version.hpp"

namespace vurn {
namespace fs = std::filesystem;

std::string smoke_script_text() {
    return "#!/bin/sh\n"
           "set -e\n"
           "Root=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd)\n"
           "Exe=\"$Root/vurn-native\"\n"
           "Work=\"$Root/sample/smoke_work\"\n"
           "Sample=\"$Root/sample/project\"\n"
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

std::string release_notes_text(std::string_view build_profile) {
    std::string text = std::string("# ") + VERSION_TEXT + " Release Notes\n\n";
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
    if (path.has_parent_path()) make_output_folder(path.parent_path());
    write_report_text(path, text);
    if (executable) {
        fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add | fs::perm_options::nofollow);
    }
}

void copy_required_file(const fs::path& source, const fs::path& destination) {
    if (!fs::exists(source)) fail(MSG_REQUIRED_RELEASE_FILE_MISSING, source.generic_string());
    const Bytes bytes = read_file_bytes(source);
    write_release_text(destination, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    fs::permissions(destination, fs::status(source).permissions(),
                    fs::perm_options::replace | fs::perm_options::nofollow);
}

void write_release_sample_project(const fs::path& folder) {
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
    const Bytes pixel = random_bytes(SAMPLE_PIXEL_BYTES, SAMPLE_PIXEL_SEED);
    write_release_text(folder / "media/pixel.jpg",
                       std::string_view(reinterpret_cast<const char*>(pixel.data()), pixel.size()));
}

void write_release_notes(const fs::path& path, std::string_view build_profile) {
    write_release_text(path, release_notes_text(build_profile));
}

std::uint64_t copy_golden_samples(const fs::path& source, const fs::path& destination) {
    make_output_folder(destination);
    if (!fs::exists(source)) return 0;
    std::vector<fs::path> chosen;
    for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
        // A link is never taken for a sample: the package holds only files that lie in the set.
        if (!fs::is_regular_file(entry.symlink_status())) continue;
        const fs::path name = entry.path().filename();
        if (name.extension() != GOLDEN_SAMPLE_EXTENSION) continue;
        if (name.string().find(GOLDEN_SAMPLE_EXCLUDED_MARK) != std::string::npos) continue;
        if (has_control_byte(name.string())) continue;
        if (entry.file_size() > GOLDEN_SAMPLE_MAX_BYTES) continue;
        chosen.push_back(entry.path());
    }
    std::sort(chosen.begin(), chosen.end());
    for (const fs::path& path : chosen) copy_required_file(path, destination / path.filename());
    return chosen.size();
}

bool less_by_relative_path(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

void write_sha256sums(const fs::path& release_folder) {
    std::vector<std::pair<std::string, fs::path>> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(release_folder)) {
        if (!fs::is_regular_file(entry.symlink_status())) continue;
        std::string relative = entry.path().lexically_relative(release_folder).generic_string();
        if (relative == SHA256SUMS_NAME) continue;
        files.emplace_back(std::move(relative), entry.path());
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return less_by_relative_path(a.first, b.first); });

    std::vector<std::string> digests(files.size());
    parallel_for(files.size(), [&](std::size_t i) { digests[i] = sha256_hex_bytes(read_file_bytes(files[i].second)); });
    std::string text;
    for (std::size_t i = 0; i < files.size(); ++i) text += digests[i] + "  " + files[i].first + "\n";
    write_release_text(release_folder / SHA256SUMS_NAME, text);
}

std::uint64_t count_file_lines(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return 0;
    Bytes bytes;
    try {
        bytes = read_file_bytes(path);
    } catch (const VurnError&) {
        return 0;
    }
    if (bytes.empty()) return 0;
    const auto breaks = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), std::uint8_t{'\n'}));
    return breaks + (bytes.back() == '\n' ? 0 : 1);
}

}  // namespace vurn
