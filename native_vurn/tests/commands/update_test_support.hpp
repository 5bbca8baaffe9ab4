// Shared ground of the update engine and update command tests: a small packed archive in a
// scratch root and an independent restore of an archive into a tree.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "commands/exit_codes.hpp"
#include "format/archive_decoders.hpp"
#include "format/dataset.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"

namespace vurn::testing {

namespace fs = std::filesystem;

// Bytes that compress somewhat and differ by seed.
inline Bytes varied_bytes(std::size_t size, unsigned seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed * 7 + i / 251) % 97 + 20);
    return out;
}

inline std::optional<Bytes> bytes_or_absent(const fs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    return read_file_bytes(path);
}

// A scratch root with an archive two levels down, so that the packer's own restore folder (two
// levels above the archive's folder) lands inside it too.
class UpdateFixture : public ::testing::Test {
protected:
    void SetUp() override {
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

    // Packs to the archive path as a user names it to --pack-folder: held until the pack is done,
    // then put in place over the file the path leads to, which is locked for the rename.
    static PackResult pack_tree(const fs::path& archive, const DatasetFiles& tree, const BundleOptions& options) {
        std::vector<DatasetEntry> rows;
        for (const auto& [path, bytes] : tree) rows.push_back({path, bytes});
        PendingFile file(user_path(archive), PendingFile::WriteThrough::allowed);
        PackResult result = pack_p7b_archive(std::move(rows), ArchiveDestination(archive, file), options, false,
                                             nullptr, MonotonicClock::now());
        file.commit_in_place();
        return result;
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

    ScratchDir scratch_;
    const fs::path root_ = scratch_.path();
    fs::path archive_;
    DatasetFiles original_;
    Bytes original_bytes_;
    int restores_ = 0;
};

}  // namespace vurn::testing
