// Test helpers for the corpus suites: generated trees compared by digest, file count, byte total
// and a few exact sizes, and the regeneration check every generator passes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>

#include "../test_support.hpp"
#include "format/dataset.hpp"
#include "format/sha256.hpp"

namespace vurn::testing {

namespace fs = std::filesystem;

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
    const std::string first = compute_dataset_sha256(read_tree(root));
    fs::create_directories(root / "stray_dir");
    std::ofstream(root / "stray_dir" / "stray.txt") << "left over";
    const fs::path beside = root.parent_path() / (root.filename().string() + "_beside.txt");
    std::ofstream(beside) << "keep me";
    generate(root);
    EXPECT_FALSE(fs::exists(root / "stray_dir"));
    EXPECT_TRUE(fs::exists(beside));
    DatasetFiles second = read_tree(root);
    EXPECT_EQ(compute_dataset_sha256(second), first);
    return second;
}

}  // namespace vurn::testing
