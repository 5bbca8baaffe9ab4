// Cache identity fingerprints and the cached-pass guard. Every fingerprint reads the file system
// afresh; nothing is remembered between calls.
#include "harness/cache_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "format/byte_encodings.hpp"
#include "format/sha256.hpp"
#include "harness/report_helpers.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "platform/folder_walk.hpp"
#include "platform/build_profile.hpp"
#include "platform/path_status.hpp"
#include "platform/safe_reads.hpp"
#include "platform/work_folders.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// SHA-256 of an open regular file, read in pieces so a large file never sits whole in memory.
std::string hash_open_file(int fd, const fs::path& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) fail(MSG_CANNOT_OPEN_FILE, path.string());
    Sha256Context context;
    // One buffer per thread: the folder digest hashes thousands of small files per thread.
    thread_local std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(MSG_CANNOT_OPEN_FILE, path.string());
        if (got == 0) break;
        sha256_update(context, buffer.data(), static_cast<std::size_t>(got));
    }
    const Sha256Digest digest = sha256_final(context);
    return to_hex(digest.data(), digest.size());
}

// The same for a file a path names, opened by the shared-folder rules as every read of a dataset
// is: a fingerprint never reads for another user what a pack of the same folder would refuse.
std::string hash_regular_file(const fs::path& path) {
    UniqueFd file;
    PathFailure failure;
    if (open_for_reading(path.native(), file, failure) != 0) {
        if (failure.rule != SharedFolderRule::none) fail_shared_folder_rule(failure.rule, failure.at);
        fail(MSG_CANNOT_OPEN_FILE, path.string());
    }
    return hash_open_file(file.get(), path);
}

std::string file_text_or_empty(const fs::path& path) {
    const Bytes bytes = read_file_bytes(path);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

CacheIdentity make_cache_identity(std::string_view command, const fs::path& dataset, std::string_view parameters) {
    CacheIdentity identity;
    identity.command = std::string(command);
    identity.source_hash = compute_source_hash();
    identity.native_binary_hash = hash_native_binary();
    identity.dataset_hash = compute_folder_digest(dataset);
    identity.parameter_hash = sha256_hex_string(parameters);
    identity.manifest_version = std::string(CACHE_MANIFEST_VERSION);
    identity.payload_method_version = std::string(CACHE_PAYLOAD_METHOD_VERSION);
    identity.build_profile = build_profile_name();
    return identity;
}

namespace {

// The identity's fields after the command, one "name=value" line each, in the order both the key
// text and the summary section list them.
std::string identity_field_lines(const CacheIdentity& identity) {
    std::string text;
    text += "source_hash=" + identity.source_hash + "\n";
    text += "native_binary_hash=" + identity.native_binary_hash + "\n";
    text += "dataset_hash=" + identity.dataset_hash + "\n";
    text += "parameter_hash=" + identity.parameter_hash + "\n";
    text += "manifest_version=" + identity.manifest_version + "\n";
    text += "payload_method_version=" + identity.payload_method_version + "\n";
    text += "build_profile=" + identity.build_profile + "\n";
    return text;
}

}  // namespace

std::string compute_cache_key(const CacheIdentity& identity) {
    return sha256_hex_string("command=" + identity.command + "\n" + identity_field_lines(identity));
}

std::string compute_folder_digest(const fs::path& folder) {
    if (!exists_at(folder)) return std::string(FINGERPRINT_MISSING);
    // Walked as a pack walks it (a link to a file counts as that file) and hashed on every core,
    // each file read in pieces through the descriptor the walk opened; folders this user may not
    // read are passed over. The lines are sorted, so neither the walk's order nor the thread count
    // changes the digest.
    std::vector<std::string> lines;
    FolderWalk walk;
    walk.skip_unreadable_folders = true;
    walk.read = [](const WalkedFile& file, Bytes& line) {
        const std::string text = file.relative + "|" + std::to_string(file.info.st_size) + "|" +
                                 hash_open_file(file.fd, file.shown);
        line.assign(text.begin(), text.end());
        return true;
    };
    walk.visit = [&lines](std::string&&, const struct stat&, Bytes&& line) {
        lines.emplace_back(line.begin(), line.end());
        return true;
    };
    walk_folder(folder, walk);
    std::sort(lines.begin(), lines.end());
    Sha256Context context;
    for (const std::string& line : lines) {
        sha256_update_string(context, line);
        sha256_update_string(context, "\n");
    }
    const Sha256Digest digest = sha256_final(context);
    return to_hex(digest.data(), digest.size());
}

std::string hash_file_or_missing(const fs::path& path) {
    if (!regular_file_at(path)) return std::string(FINGERPRINT_MISSING);
    return hash_regular_file(path);
}

std::string hash_native_binary() {
    // The link names the file this process was started from, even when a rebuild has since
    // replaced the program at its path.
    UniqueFd self;
    if (open_running_program(self) != 0) return std::string(FINGERPRINT_UNKNOWN);
    return hash_open_file(self.get(), "/proc/self/exe");
}

std::string compute_source_hash() {
    std::string text;
    for (std::string_view file : {SOURCE_HASH_MAIN_FILE, SOURCE_HASH_BUILD_FILE}) {
        text += std::string(file) + "=" + hash_file_or_missing(fs::path(file)) + "\n";
    }
    return sha256_hex_string(text);
}

bool path_exists(const fs::path& path) { return exists_at(path); }

bool has_passed_outputs(const fs::path& summary, const std::vector<fs::path>& outputs) {
    if (!regular_file_at(summary)) return false;
    if (!file_contains_text(summary, STATUS_PASSED)) return false;
    for (const fs::path& output : outputs)
        if (!path_exists(output)) return false;
    return true;
}

bool is_cached_pass(const fs::path& summary, const std::vector<fs::path>& outputs, const CacheIdentity& identity) {
    if (!has_passed_outputs(summary, outputs)) return false;
    const std::string text = file_text_or_empty(summary);
    return text.find("cache_key=" + compute_cache_key(identity)) != std::string::npos &&
           text.find("source_hash=" + identity.source_hash) != std::string::npos &&
           text.find("dataset_hash=" + identity.dataset_hash) != std::string::npos;
}

std::string cache_identity_section(const CacheIdentity& identity, bool cached, std::string_view reason) {
    std::string text = "\n## Cache Identity\n\n```text\n";
    text += std::string("cached=") + (cached ? "true" : "false") + "\n";
    text += "cache_key=" + compute_cache_key(identity) + "\n";
    text += "cache_reason=" + std::string(reason) + "\n";
    text += "command_name=" + identity.command + "\n";
    text += identity_field_lines(identity);
    text += "```\n";
    return text;
}

void write_cache_identity_section(std::ostream& out, const CacheIdentity& identity, bool cached,
                                  std::string_view reason) {
    out << cache_identity_section(identity, cached, reason);
}

void write_cache_hygiene_summary(const fs::path& output, const CacheIdentity& identity, bool cached,
                                 std::string_view reason) {
    std::string text = "# Native VURN Cache Hygiene\n\n";
    text += std::string(STATUS_PASSED) + "\n\n";
    text +=
        "Cached pass guards are keyed by command name, source hash, native binary hash, dataset hash, "
        "parameter hash, manifest/payload version, and build profile. If the key is absent or mismatched, "
        "the gate is treated as stale and must rerun.\n";
    text += cache_identity_section(identity, cached, reason);
    put_text_in_place(output / CACHE_HYGIENE_SUMMARY_NAME, text);
}

void remove_stale_summary(const fs::path& summary) { remove_status_file(summary); }

CachedStudyStart start_cached_study(const fs::path& output, const fs::path& summary,
                                    const std::vector<fs::path>& outputs, const CacheIdentity& identity,
                                    std::string_view cached_reason) {
    if (is_cached_pass(summary, outputs, identity)) {
        write_cache_hygiene_summary(output, identity, true, cached_reason);
        return CachedStudyStart::cached_pass;
    }
    remove_stale_summary(summary);
    return CachedStudyStart::fresh_run;
}

void print_study_ok_lines(std::string_view ok_key, bool cached, std::initializer_list<StudyOutputLine> outputs) {
    std::string ok_line = std::string(ok_key) + "=true";
    if (cached) ok_line += "\ncached=true";
    std::cout << study_report_lines(ok_line, outputs);
}

}  // namespace vurn
