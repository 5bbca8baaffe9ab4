// The temporary-file scheme every writer builds on: a temporary made new and marked, whose name
// goes with it only while the name is its own, and the judged step that puts a file at its name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/held_temporary.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

class HeldTemporaries : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("vurn_held_temporary_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        folder_ = UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder_.valid());
    }
    void TearDown() override { fs::remove_all(root_); }

    static std::string text_of(const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root_;
    UniqueFd folder_;
};

// A named temporary carries its mark whatever the umask; its name goes with it, but a name that
// someone else's entry took meanwhile stays.
TEST_F(HeldTemporaries, ANamedTemporaryIsMarkedAndRemovesOnlyItsOwnName) {
    const mode_t mask = ::umask(0777);
    HeldTemporary temp;
    TemporaryRecipe recipe;
    recipe.unnamed = false;
    recipe.fresh_name = [] { return std::string("t.tmp"); };
    recipe.mark_mode = 01400;
    const int made = make_held_temporary(folder_.get(), recipe, temp);
    ::umask(mask);
    ASSERT_EQ(made, 0);
    EXPECT_EQ(temp.named, "t.tmp");
    EXPECT_EQ(fs::status(root_ / "t.tmp").permissions(), fs::perms::owner_read | fs::perms::sticky_bit);
    // The only fresh name is taken now: a second temporary fails instead of reusing it.
    HeldTemporary second;
    recipe.name_attempts = 2;
    EXPECT_EQ(make_held_temporary(folder_.get(), recipe, second), EEXIST);

    fs::remove(root_ / "t.tmp");
    { std::ofstream(root_ / "t.tmp") << "someone else's"; }
    temp.drop_name();
    EXPECT_EQ(text_of(root_ / "t.tmp"), "someone else's");
}

// Putting a file at its name: a free name is taken, a folder never replaced, and an entry that
// stands there is replaced only when the judge allows it, judged as it is at that moment. The file
// is one known by its name, or one held unnamed, which takes a free name at once and is named by
// the writer (here "from") only to replace an entry; a held file whose name is no longer it is
// never renamed.
TEST_F(HeldTemporaries, PlacingAFileJudgesWhatStandsAtTheNameThen) {
    struct Case {
        const char* name;
        bool held, file_there, folder_there;
        SharedFolderRule judged;
        int result;
        const char* at_name;  // the text at the name afterwards ("" for a folder)
        int named;            // the calls that gave the held file its name
    };
    const Case cases[] = {
        {"a free name", false, false, false, SharedFolderRule::none, 0, "new", 0},
        {"an entry allowed", false, true, false, SharedFolderRule::none, 0, "new", 0},
        {"an entry refused", false, true, false, SharedFolderRule::others_file, -1, "old", 0},
        {"a folder", false, false, true, SharedFolderRule::none, EISDIR, "", 0},
        {"a free name, held unnamed", true, false, false, SharedFolderRule::none, 0, "new", 0},
        {"an entry allowed, held unnamed", true, true, false, SharedFolderRule::none, 0, "new", 1},
        {"an entry refused, held unnamed", true, true, false, SharedFolderRule::others_file, -1, "old", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "target");
        fs::remove(root_ / "from");
        UniqueFd held;
        FileToPlace file;
        if (c.held) {
            held = UniqueFd(open_unnamed_file(folder_.get(), O_RDWR, 0644));
            if (!held.valid()) GTEST_SKIP() << "no unnamed files here";
            ASSERT_EQ(::write(held.get(), "new", 3), 3);
            file.fd = held.get();
        } else {
            { std::ofstream(root_ / "from") << "new"; }
            file.name = "from";
        }
        if (c.file_there) {
            std::ofstream(root_ / "target") << "old";
        }
        if (c.folder_there) fs::create_directories(root_ / "target");
        int judged = 0;
        int named = 0;
        SharedFolderRule refused = SharedFolderRule::none;
        const BeforePlacing before = [&](FileToPlace& placed, bool replacing) {
            if (!replacing || !placed.name.empty()) return 0;
            ++named;
            placed.name = "from";
            return link_unnamed_file(placed.fd, folder_.get(), placed.name);
        };
        const int result = place_judged(
            folder_.get(), file, "target",
            [&](const struct stat& entry) {
                ++judged;
                EXPECT_TRUE(S_ISREG(entry.st_mode));
                return c.judged;
            },
            refused, before);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(judged, c.file_there ? 1 : 0);
        EXPECT_EQ(refused, c.judged);
        EXPECT_EQ(named, c.named);
        if (!c.folder_there) {
            EXPECT_EQ(text_of(root_ / "target"), c.at_name);
        }
        EXPECT_EQ(fs::exists(root_ / "from"), c.result != 0 && !c.held);
        EXPECT_EQ(file.name.empty(), c.result == 0 || (c.held && named == 0));
    }

    // Without a name a held file cannot replace anything; and a name that is no longer the held
    // file is not renamed from.
    { std::ofstream(root_ / "target") << "old"; }
    const auto allow = [](const struct stat&) { return SharedFolderRule::none; };
    SharedFolderRule refused = SharedFolderRule::none;
    UniqueFd held(open_unnamed_file(folder_.get(), O_RDWR, 0644));
    if (!held.valid()) GTEST_SKIP() << "no unnamed files here";
    FileToPlace unnamed{held.get(), ""};
    EXPECT_EQ(place_judged(folder_.get(), unnamed, "target", allow, refused), EINVAL);
    ASSERT_EQ(link_unnamed_file(held.get(), folder_.get(), "mine"), 0);
    fs::remove(root_ / "mine");
    { std::ofstream(root_ / "mine") << "someone else's"; }
    FileToPlace swapped{held.get(), "mine"};
    EXPECT_EQ(place_judged(folder_.get(), swapped, "target", allow, refused), ESTALE);
    fs::remove(root_ / "target");
    EXPECT_EQ(place_judged(folder_.get(), swapped, "target", allow, refused), ESTALE);
    EXPECT_EQ(text_of(root_ / "mine"), "someone else's");
}

}  // namespace
}  // namespace vurn
