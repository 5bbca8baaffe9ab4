// The dispatch's own checks: the verification that follows a pack-folder pack (including the
// regression of a full verification whose restore differed yet ended in a success report), the
// self-test, and the usage fallback when no action applies.
#include "commands/command_dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "commands/exit_codes.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/memory_budget.hpp"
#include "planner/bundle_packer.hpp"
#include "studies/study_table.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

class PackFolderVerification : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() /
                ("vurn_dispatch_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(root_);
        fs::create_directories(root_);
        std::vector<DatasetEntry> rows;
        rows.push_back({"a.txt", Bytes(100, 'a')});
        rows.push_back({"b/c.txt", Bytes(9000, 'c')});
        archive_ = root_ / "a.vurn";
        packed_ = pack_p7b_archive(std::move(rows), archive_, init_bundle_options(), false, nullptr,
                                   MonotonicClock::now());
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string failure_of(VerifyMode mode, const PackResult& result) const {
        try {
            verify_packed_folder(mode, archive_, result, root_);
        } catch (const VurnError& e) {
            return e.what();
        }
        return "";
    }

    fs::path root_;
    fs::path archive_;
    PackResult packed_;
};

TEST_F(PackFolderVerification, FailsExactlyWhenTheRestoreDiffersFromThePack) {
    PackResult other_digest = packed_;
    other_digest.decoded_sha256 = std::string(64, '0');
    PackResult restore_differed = packed_;
    restore_differed.decoded_ok = false;
    struct Case {
        VerifyMode mode;
        const PackResult* result;
        std::string message;
    };
    const Case cases[] = {
        {VerifyMode::FullNoWrite, &packed_, ""},
        {VerifyMode::FullNoWrite, &other_digest, std::string(MSG_PACK_FOLDER_NO_WRITE_VERIFY_FAILED)},
        {VerifyMode::Full, &packed_, ""},  // no self-check ran: decoded_ok is true
        {VerifyMode::Full, &restore_differed, std::string(MSG_PACK_FOLDER_FULL_VERIFY_FAILED)},
        // Off and checksums-only check nothing beyond the packer's own read-back.
        {VerifyMode::Off, &other_digest, ""},
        {VerifyMode::ChecksumsOnly, &restore_differed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        const std::string message = failure_of(c.mode, *c.result);
        EXPECT_EQ(message, c.message);
        if (!message.empty()) {
            EXPECT_EQ(exit_code_for_error(message), 5);
        }
    }
    // The no-write restore only anchors its checks at the folder; nothing is created.
    EXPECT_FALSE(fs::exists(root_ / PACK_FOLDER_NO_WRITE_TARGET));
}

TEST_F(PackFolderVerification, FullNoWriteFailsOnADamagedArchiveWithTheReadersMessage) {
    Bytes image = read_file_bytes(archive_);
    image[image.size() - CONTAINER_FOOTER_SIZE - 1] ^= 0x10;  // the last payload byte
    write_binary_file(archive_, image);
    const std::string message = failure_of(VerifyMode::FullNoWrite, packed_);
    EXPECT_EQ(message, "payload checksum mismatch");
    EXPECT_EQ(exit_code_for_error(message), 2);
}

TEST(SelfTest, PassesOnThisBuild) { EXPECT_NO_THROW(run_self_test_checks()); }

TEST(DispatchCommand, FallsBackToUsageWhenNoActionApplies) {
    EXPECT_EQ(dispatch_command(CliOptions{}, study_commands()), CommandOutcome::usage_fallback);
    CliOptions archive_only;
    archive_only.archive = testing::user_path("a.vurn");
    archive_only.families = true;
    archive_only.explain_plan = true;
    EXPECT_EQ(dispatch_command(archive_only, study_commands()), CommandOutcome::usage_fallback);
}

// Regression: the memory setting was read before the command line was known to name work, so a
// bad VURN_MEMORY_AVAILABLE replaced the usage text of a command line naming none. Only a run
// that does work reads it, and reads it first.
TEST(DispatchCommand, OnlyACommandLineNamingWorkReadsTheMemorySetting) {
    ::setenv("VURN_MEMORY_AVAILABLE", "plenty", 1);
    CliOptions archive_only;
    archive_only.archive = testing::user_path("a.vurn");
    CliOptions list = archive_only;
    list.list = true;
    std::string outcome;
    try {
        outcome = dispatch_command(archive_only, study_commands()) == CommandOutcome::usage_fallback ? "usage" : "ran";
        dispatch_command(list, study_commands());
        outcome += ", listed";
    } catch (const std::exception& failure) {
        outcome += std::string(", ") + failure.what();
    }
    ::unsetenv("VURN_MEMORY_AVAILABLE");
    EXPECT_EQ(outcome, "usage, " + std::string(MSG_MEMORY_AVAILABLE_NOT_A_SIZE) + "plenty");
}

}  // namespace
}  // namespace vurn
