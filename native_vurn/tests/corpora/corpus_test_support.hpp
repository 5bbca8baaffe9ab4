// Test helpers for the corpus suites: a fresh temporary folder per test and a walk of a generated
// tree into the dataset map, so trees can be compared by digest, file count and byte total.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <fstream>
#include <iterator>
#include <string>

#include "format/dataset.hpp"
#include "format/sha256.hpp"

namespace vurn::test {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        static std::atomic<unsigned> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = fs::temp_directory_path() /
                ("vurn_corpora_" + std::to_string(stamp) + "_" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes read_bytes(const fs::path& file) {
    const std::string text = read_text(file);
    return Bytes(text.begin(), text.end());
}

// Every regular file below the root, keyed by its "/"-separated relative path.
inline DatasetFiles walk_tree(const fs::path& root) {
    DatasetFiles files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files.emplace(entry.path().lexically_relative(root).generic_string(), read_bytes(entry.path()));
        }
    }
    return files;
}

inline void put_text(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

inline std::uint64_t total_bytes(const DatasetFiles& files) {
    std::uint64_t total = 0;
    for (const auto& [path, bytes] : files) {
        total += bytes.size();
    }
    return total;
}

inline bool ends_with(const Bytes& bytes, std::string_view tail) {
    return bytes.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size()),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

inline std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct SizedFile {
    const char* path;
    std::uint64_t size;
};

// File count, byte total and a few exact sizes of a generated tree.
inline void expect_tree(const DatasetFiles& files, std::size_t count, std::uint64_t total,
                        std::initializer_list<SizedFile> sizes) {
    EXPECT_EQ(files.size(), count);
    EXPECT_EQ(total_bytes(files), total);
    for (const SizedFile& file : sizes) {
        const auto found = files.find(file.path);
        if (found == files.end()) {
            ADD_FAILURE() << "missing " << file.path;
            continue;
        }
        EXPECT_EQ(found->second.size(), file.size) << file.path;
    }
}

// A second run over the same root yields the same digest, drops a stray file planted inside the
// root and leaves a file beside the root alone. Returns the tree of the second run.
inline DatasetFiles expect_regenerates_identically(const fs::path& root,
                                                   const std::function<void(const fs::path&)>& generate) {
    generate(root);
    const std::string first = compute_dataset_sha256(walk_tree(root));
    fs::create_directories(root / "stray_dir");
    std::ofstream(root / "stray_dir" / "stray.txt") << "left over";
    const fs::path beside = root.parent_path() / (root.filename().string() + "_beside.txt");
    std::ofstream(beside) << "keep me";
    generate(root);
    EXPECT_FALSE(fs::exists(root / "stray_dir"));
    EXPECT_TRUE(fs::exists(beside));
    DatasetFiles second = walk_tree(root);
    EXPECT_EQ(compute_dataset_sha256(second), first);
    return second;
}

}  // namespace vurn::test
