// Shared ground of the update engine and update command tests: a scratch root that removes itself,
// a small packed archive inside it, an independent restore of an archive into a tree, and the
// message and exit class of a failing call.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "commands/exit_codes.hpp"
#include "format/archive_decoders.hpp"
#include "format/dataset.hpp"
#include "format/error.hpp"
#include "format/file_io.hpp"
#include "format/sha256.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"

namespace vurn::update_testing {

namespace fs = std::filesystem;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Bytes that compress somewhat and differ by seed.
inline Bytes varied_bytes(std::size_t size, unsigned seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed * 7 + i / 251) % 97 + 20);
    return out;
}

// The message of the VurnError the action throws, or "<no failure>".
inline std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const VurnError& error) {
        return error.what();
    }
    return "<no failure>";
}

inline std::optional<Bytes> bytes_or_absent(const fs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    return read_file_bytes(path);
}

// A fresh folder under the system temporary folder with an archive two levels down, so that the
// packer's own restore folder (two levels above the archive's folder) lands inside it too.
class UpdateFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "vurn_update_" + std::string(info ? info->name() : "x") + "_" +
                           std::to_string(::getpid()) + "_" + std::to_string(counter++);
        for (char& c : name)
            if (c == '/') c = '_';
        root_ = fs::temp_directory_path() / name;
        fs::remove_all(root_);
        fs::create_directories(root_ / "work" / "arch");
        archive_ = root_ / "work" / "arch" / "set.vurn";
        original_ = {
            {"a.txt", bytes_of("alpha file\n")},
            {"dir/b.bin", varied_bytes(50000, 1)},
            {"dir/sub/c.txt", bytes_of("gamma\r\nline two\n")},
            {"empty.bin", Bytes()},
        };
        pack_tree(archive_, original_, make_pack_folder_options("auto-mixed"));
        original_bytes_ = read_file_bytes(archive_);
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static PackResult pack_tree(const fs::path& archive, const DatasetFiles& tree, const BundleOptions& options) {
        std::vector<DatasetEntry> rows;
        for (const auto& [path, bytes] : tree) rows.push_back({path, bytes});
        return pack_p7b_archive(std::move(rows), archive, options, false, nullptr, MonotonicClock::now());
    }

    // What the archive restores to, through the ordinary extract road and a walk of the result.
    DatasetFiles restored_tree(const fs::path& archive) {
        const fs::path target = root_ / ("restored_" + std::to_string(restores_++));
        std::string digest;
        extract_archive_to_dir(archive, target, &digest);
        DatasetFiles tree = read_dataset(target);
        EXPECT_EQ(digest, compute_dataset_sha256(tree));
        return tree;
    }

    bool archive_unchanged() const { return read_file_bytes(archive_) == original_bytes_; }

    fs::path root_;
    fs::path archive_;
    DatasetFiles original_;
    Bytes original_bytes_;
    int restores_ = 0;
};

}  // namespace vurn::update_testing
