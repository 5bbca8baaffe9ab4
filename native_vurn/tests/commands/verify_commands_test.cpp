// The verify commands on archives written by the bundle packer: scratch-folder names, what each
// command leaves on disk, what it prints, and that a damaged archive fails before any report
// line or file.
#include "commands/verify_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/exit_codes.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/own_leftovers.hpp"
#include "platform/private_folder.hpp"
#include "format/sha256.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "vurn/manifest.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

class VerifyCommands : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() /
                ("vurn_verify_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(root_);
        fs::create_directories(root_ / "arch");
        std::vector<DatasetEntry> rows;
        rows.push_back({"docs/readme.txt", Bytes(300, 'r')});
        rows.push_back({"src/main.c", Bytes(5000, 'm')});
        rows.push_back({"empty.bin", Bytes()});
        archive_ = root_ / "arch" / "set.vurn";
        result_ = pack_p7b_archive(std::move(rows), archive_, init_bundle_options(), false, nullptr,
                                   MonotonicClock::now());
    }
    void TearDown() override { fs::remove_all(root_); }

    std::set<std::string> names_in(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            names.insert(fs::relative(entry.path(), folder).generic_string());
        return names;
    }

    // Flips one byte of the payload (the last byte before the footer).
    void damage_payload() const {
        Bytes image = read_file_bytes(archive_);
        image[image.size() - CONTAINER_FOOTER_SIZE - 1] ^= 0x5a;
        write_binary_file(archive_, image);
    }

    fs::path root_;
    fs::path archive_;
    PackResult result_;
};

TEST_F(VerifyCommands, ScratchFolderIsNamedByTheArchivePathAsGiven) {
    const std::string digest = sha256_hex_string("a.vurn");
    EXPECT_EQ(verify_scratch_folder("a.vurn", VERIFY_EXTRACT_PREFIX), fs::path("verify_extract_" + digest.substr(0, 12)));
    EXPECT_EQ(verify_scratch_folder("x/y/a.vurn", VERIFY_NO_WRITE_PREFIX),
              fs::path("x/y") / ("verify_no_write_" + sha256_hex_string("x/y/a.vurn").substr(0, 12)));
    EXPECT_NE(verify_scratch_folder("./a.vurn", VERIFY_EXTRACT_PREFIX).filename(),
              verify_scratch_folder("a.vurn", VERIFY_EXTRACT_PREFIX).filename());
}

// A check killed while it restored leaves its folder ("verify_extract_<12 hex>_<16 hex>"); the next
// check of the same archive path takes it away, and leaves nothing of its own.
TEST_F(VerifyCommands, FullVerifyLeavesNothingAndRemovesWhatAKilledCheckLeft) {
    const fs::path scratch = verify_scratch_folder(archive_, VERIFY_EXTRACT_PREFIX);
    const fs::path killed = scratch.parent_path() / run_folder_name(scratch.filename().string());
    // Made as a check makes its folder: private, and marked as the program's own before use.
    ASSERT_EQ(::mkdir(killed.c_str(), 0700), 0);
    {
        const int made = ::open(killed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(made, 0);
        EXPECT_EQ(mark_own_folder(made), 0);
        ::close(made);
    }
    fs::create_directories(killed / "old");
    write_file_from_string(killed / "old" / "unrelated.txt", "left from an earlier run");
    const std::set<std::string> before = {"set.vurn"};

    ::testing::internal::CaptureStdout();
    run_verify_full(archive_);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "verify_ok=true\ndecoded_sha256=" + result_.decoded_sha256 +
                       "\ncompression_plan_hash=" + result_.semantic_plan_hash + "\n");
    EXPECT_EQ(names_in(root_ / "arch"), before);
}

// Regression: the scratch folder was removed by name and then opened by name, so a link that
// appeared there in between was followed and the restore replaced the files of its target. A
// link toggled at the name through many verifies must never get a file written; each verify
// either succeeds or fails with its own line.
TEST_F(VerifyCommands, ALinkToggledAtTheScratchFolderIsNeverWrittenThrough) {
    const fs::path victim = root_ / "victim";
    fs::create_directories(victim / "docs");
    write_file_from_string(victim / "docs" / "readme.txt", "the victim's newer text");
    const fs::path scratch = verify_scratch_folder(archive_, VERIFY_EXTRACT_PREFIX);
    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        while (!stop.load()) {
            ::symlink(victim.c_str(), scratch.c_str());
            ::unlink(scratch.c_str());  // a folder of the verify's own is no link: it stays
        }
    });
    int succeeded = 0;
    for (int run = 0; run < 30; ++run) {
        ::testing::internal::CaptureStdout();
        const std::string message = testing::failure_of([&] { run_verify_full(archive_); });
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (message == testing::NO_FAILURE) {
            ++succeeded;
            EXPECT_TRUE(out.starts_with("verify_ok=true\n")) << out;
        } else {
            EXPECT_EQ(message, std::string(MSG_UNSAFE_VERIFY_FOLDER) + scratch.generic_string());
            EXPECT_EQ(out, "");
        }
    }
    stop.store(true);
    toggler.join();
    EXPECT_EQ(testing::read_text(victim / "docs" / "readme.txt"), "the victim's newer text");
    EXPECT_EQ(names_in(victim), (std::set<std::string>{"docs", "docs/readme.txt"}));
    std::cout << "verifies that succeeded beside the toggled link: " << succeeded << " of 30\n";
}

// Each check restores into a folder of its own under a fresh name, so what stands at the name the
// scratch folder is known by (a link, a file, an earlier version's leftover holding a link outward,
// another user's folder) is neither followed nor removed nor a reason to refuse the check.
TEST_F(VerifyCommands, WhatStandsAtTheScratchNameIsLeftAsItWas) {
    const fs::path victim = root_ / "victim";
    const fs::path scratch = verify_scratch_folder(archive_, VERIFY_EXTRACT_PREFIX);
    struct Case {
        const char* label;
        std::function<void()> plant;
        bool needs_root;
    };
    const Case cases[] = {
        {"a link to a user's folder", [&] { fs::create_directory_symlink(victim, scratch); }, false},
        {"a file", [&] { write_file_from_string(scratch, "x"); }, false},
        {"a leftover holding a link outward",
         [&] {
             fs::create_directories(scratch / "docs");
             fs::create_directory_symlink(victim, scratch / "src");
         },
         false},
        {"another user's folder",
         [&] {
             fs::create_directories(scratch);
             write_file_from_string(scratch / "theirs.txt", "theirs");
             ASSERT_EQ(::chown(scratch.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && ::geteuid() != 0) continue;
        fs::remove_all(victim);
        fs::create_directories(victim / "docs");
        write_file_from_string(victim / "docs" / "readme.txt", "mine");
        c.plant();
        const std::set<std::string> before = names_in(root_ / "arch");
        ::testing::internal::CaptureStdout();
        const std::string message = testing::failure_of([&] { run_verify_full(archive_); });
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(message, testing::NO_FAILURE);
        EXPECT_TRUE(out.starts_with("verify_ok=true\n")) << out;
        EXPECT_EQ(names_in(victim), (std::set<std::string>{"docs", "docs/readme.txt"}));
        EXPECT_EQ(testing::read_text(victim / "docs" / "readme.txt"), "mine");
        EXPECT_EQ(names_in(root_ / "arch"), before);
        fs::remove_all(scratch);
    }
}

TEST_F(VerifyCommands, NoWriteVerifyPrintsFiveLinesAndCreatesNothing) {
    ::testing::internal::CaptureStdout();
    run_verify_no_write(archive_);
    const std::string out = ::testing::internal::GetCapturedStdout();

    const std::string head = "verify_ok=true\nverify_mode=full-no-write\ndecoded_sha256=" + result_.decoded_sha256 +
                             "\ncompression_plan_hash=" + result_.semantic_plan_hash + "\ntotal_verify_full_ms=";
    ASSERT_TRUE(out.starts_with(head)) << out;
    const std::string ms = out.substr(head.size());
    ASSERT_TRUE(ms.ends_with("\n"));
    const std::size_t point = ms.find('.');
    ASSERT_NE(point, std::string::npos);
    EXPECT_EQ(ms.size() - point, 5u) << ms;  // three decimals and the line feed
    EXPECT_EQ(names_in(root_ / "arch"), std::set<std::string>{"set.vurn"});
}

TEST_F(VerifyCommands, TimedNoWriteVerifyReportsTheWholeTimeAndTheDigest) {
    DecodeTiming timing = init_decode_timing();
    std::string digest;
    const double elapsed = time_verify_no_write_virtual(archive_, &digest, &timing);
    EXPECT_EQ(digest, result_.decoded_sha256);
    EXPECT_EQ(timing.total_verify_full_ms, elapsed);
    EXPECT_GT(timing.archive_open_ms + timing.sha_verify_ms, 0.0);
    EXPECT_EQ(timing.file_write_ms, 0.0);
    EXPECT_FALSE(fs::exists(root_ / "arch" / VERIFY_NO_WRITE_VIRTUAL));
    // Without a record or a digest text it still verifies.
    EXPECT_GE(time_verify_no_write_virtual(archive_), 0.0);
}

TEST_F(VerifyCommands, DamagedPayloadFailsEveryVerifyBeforeAnyOutput) {
    damage_payload();
    const fs::path scratch = verify_scratch_folder(archive_, VERIFY_EXTRACT_PREFIX);
    using Verify = void (*)(const fs::path&);
    for (Verify verify : {Verify(&run_verify_full), Verify(&run_verify_no_write)}) {
        ::testing::internal::CaptureStdout();
        std::string message;
        try {
            verify(archive_);
        } catch (const VurnError& e) {
            message = e.what();
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(message, "payload checksum mismatch");
        EXPECT_EQ(exit_code_for_error(message), 2);
        EXPECT_FALSE(fs::exists(scratch));
    }
}

TEST_F(VerifyCommands, NoWriteRestoreOfAnArchiveReadNeverCreatesItsTarget) {
    const LoadedArchive archive = read_archive(archive_);
    const fs::path target = root_ / "never" / "made";
    EXPECT_EQ(verify_decoded_no_write(archive, target), result_.decoded_sha256);
    EXPECT_FALSE(fs::exists(root_ / "never"));
}

}  // namespace
}  // namespace vurn
