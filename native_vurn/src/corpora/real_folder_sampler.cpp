// Real-folder sampler: walks a local source folder, collects matching files and copies them into a
// corpus root in hash order. Copies are placed by the path the walk produced, never by a resolved
// link target, and links are skipped, so nothing is ever written outside the corpus root.
#include "corpora/real_folder_sampler.hpp"

#include <algorithm>
#include <vector>

#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "planner/content_families.hpp"
#include "platform/folder_walk.hpp"
#include "platform/path_status.hpp"

namespace vurn {

namespace fs = std::filesystem;

const std::set<std::string, std::less<>>& default_sample_extensions() {
    static const std::set<std::string, std::less<>> extensions = {
        ".php", ".js",  ".css",  ".scss", ".ts",  ".tsx",  ".jsx", ".json", ".md",   ".txt", ".yml", ".yaml",
        ".xml", ".svg", ".html", ".htm",  ".ini", ".cfg",  ".conf", ".lock", ".map", ".mjs", ".cjs",
    };
    return extensions;
}

bool is_default_sample_extension(std::string_view extension) {
    const auto& extensions = default_sample_extensions();
    return extensions.find(extension) != extensions.end();
}

bool is_skipped_sample_dir(const fs::path& folder, bool keep_node_modules) {
    static const std::set<std::string, std::less<>> skipped = {
        ".git", ".svn", ".hg", "build", "build_avx2", "dist", "coverage", ".cache", "raw",
        "p7b_archives", "p7b_decoded", "p5_archives", "p6d_archives", "__pycache__",
    };
    const std::string name = folder.filename().string();
    if (skipped.find(name) != skipped.end()) {
        return true;
    }
    return !keep_node_modules && name == "node_modules";
}

bool sample_path_hash_less(const fs::path& a, const fs::path& b) {
    const std::string text_a = a.generic_string();
    const std::string text_b = b.generic_string();
    const std::string hash_a = sha256_hex_string(text_a);
    const std::string hash_b = sha256_hex_string(text_b);
    if (hash_a != hash_b) {
        return hash_a < hash_b;
    }
    return text_a < text_b;
}

namespace {

struct CollectedFile {
    fs::path relative;  // below the source folder, from the walk's own components
    std::string hash;   // sort key: SHA-256 hex of the source's generic text
    std::string text;   // tie-break: the generic text itself
    Bytes bytes;        // read by the walk through the descriptor it judged
};

bool extension_wanted(const std::string& extension, const std::set<std::string>& filter) {
    if (filter.empty()) {
        return is_default_sample_extension(extension);
    }
    return filter.find(extension) != filter.end();
}

}  // namespace

std::uint64_t copy_real_folder_sample(const fs::path& source, const fs::path& corpus_root, std::uint64_t max_files,
                                      std::uint64_t max_file_bytes, bool keep_node_modules,
                                      const std::set<std::string>& extension_filter) {
    if (!exists_at(source)) {
        return 0;
    }
    remove_work_path(corpus_root);
    make_output_folder(corpus_root);

    // The platform's walk gives each copy its relative path from real entry names only, so it can
    // hold no "..", root or link target. A link could name anything on the machine (or a folder
    // above the source); links are neither followed nor copied, and folders this user may not read
    // are passed over. The first max_files matching files in walk order are taken, each read by
    // the walk through the descriptor it opened: the name is never opened again, so a link put in a
    // file's place after the walk met it leads nowhere.
    std::vector<CollectedFile> collected;
    FolderWalk walk;
    walk.most_files = static_cast<std::size_t>(max_files);
    walk.largest_file = max_file_bytes;
    walk.follow_file_links = false;
    walk.skip_unreadable_folders = true;
    walk.enter_folder = [keep_node_modules](std::string_view name) {
        return !is_skipped_sample_dir(fs::path(name), keep_node_modules);
    };
    walk.select_file = [&extension_filter](std::string_view name) {
        return extension_wanted(lower_extension(name), extension_filter);
    };
    walk.visit = [&](std::string&& relative, const struct stat&, Bytes&& bytes) {
        CollectedFile file;
        file.text = (source / relative).generic_string();
        file.relative = fs::path(std::move(relative));
        file.hash = sha256_hex_string(file.text);
        file.bytes = std::move(bytes);
        collected.push_back(std::move(file));
        return true;
    };
    if (max_files > 0) walk_folder(source, walk);

    // Same order as sample_path_hash_less, with each digest computed once instead of per comparison.
    std::sort(collected.begin(), collected.end(), [](const CollectedFile& a, const CollectedFile& b) {
        if (a.hash != b.hash) {
            return a.hash < b.hash;
        }
        return a.text < b.text;
    });

    std::uint64_t copied = 0;
    for (const CollectedFile& file : collected) {
        fs::path destination = corpus_root / file.relative;
        if (destination.generic_string().size() > SAMPLE_LONG_PATH_LIMIT) {
            std::string name = sha256_hex_string(file.relative.generic_string());
            name.append(lower_extension(file.text));
            destination = corpus_root / HASHED_LONG_PATHS_DIR / name;
        }
        make_output_folder(destination.parent_path());
        write_binary_file(destination, file.bytes);
        ++copied;
    }
    return copied;
}

}  // namespace vurn
