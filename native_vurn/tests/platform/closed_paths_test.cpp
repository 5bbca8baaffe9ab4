// Closed paths: a folder is a place for an outside tool only when no folder from it up to "/" can
// be changed by another user; the check names the first folder that can, and a tool folder whose
// results belong on an open path works in the user's own place, or nowhere when that is open too.
#include "platform/closed_paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/tool_folder.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Sets HOME for the lifetime of the object.
class HomeSetting {
public:
    explicit HomeSetting(const fs::path& home) {
        const char* old = std::getenv("HOME");
        if (old != nullptr) old_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeSetting() {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    HomeSetting(const HomeSetting&) = delete;
    HomeSetting& operator=(const HomeSetting&) = delete;

private:
    std::optional<std::string> old_;
};

// 0, or the errno value of the check with the folder it named.
std::pair<int, std::string> check(const fs::path& folder) {
    const UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << folder;
    std::string open_at;
    const int error = check_closed_path(fd.get(), open_at);
    return {error, open_at};
}

TEST(ClosedPaths, TheFirstFolderAnotherUserCanChangeFailsThePath) {
    ScratchDir scratch;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* layout;   // folders made below the scratch folder, the last one checked
        mode_t mode;          // of the first folder
        uid_t owner;          // of the first folder; 0 for the one running
        const char* failing;  // the folder named, below the scratch folder; "" for none
    };
    const Case cases[] = {
        {"sticky/inner", 01777, 0, "sticky"},
        {"group/inner/deeper", 0775, 0, "group"},
        {"others/inner", 0757, 0, "others"},
        {"theirs/mine", 0755, testing::SECOND_USER, "theirs"},
        {"mine/inner", 0700, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        // Giving a folder away needs root.
        if (c.owner != 0 && !root) continue;
        const fs::path checked = scratch / c.layout;
        fs::create_directories(checked);
        const fs::path first = scratch / fs::path(c.layout).begin()->string();
        for (fs::path folder = checked; folder != first; folder = folder.parent_path())
            fs::permissions(folder, fs::perms(0755));
        fs::permissions(first, fs::perms(c.mode));
        if (c.owner != 0) {
            ASSERT_EQ(::lchown(first.c_str(), c.owner, c.owner), 0);
        }
        const auto [error, open_at] = check(checked);
        if (*c.failing != '\0') {
            EXPECT_EQ(error, EPERM);
            EXPECT_EQ(open_at, (scratch / c.failing).string());
        } else if (check(scratch.path()).first == 0) {
            // Only where the scratch folder itself lies on a closed path.
            EXPECT_EQ(error, 0) << open_at;
        }
    }
    // The system's own folders: owned by root, writable by root alone, all the way up.
    for (const char* system : {"/", "/usr", "/usr/bin"}) EXPECT_EQ(check(system), std::make_pair(0, std::string()));
}

// Results that belong on an open path, and a home folder on an open path too: the tool folder is
// refused before anything is made, naming the folder that fails.
TEST(ClosedPaths, NoClosedPlaceForAToolStopsBeforeAnythingIsMade) {
    ScratchDir scratch;
    const fs::path shared = scratch / "shared";
    fs::create_directories(shared / "home");
    fs::create_directories(shared / "out");
    fs::permissions(shared, fs::perms(01777));
    HomeSetting home(shared / "home");
    EXPECT_EQ(testing::failure_of([&] { ToolFolder tools(shared / "out"); }),
              std::string(MSG_UNSAFE_TOOL_FOLDER) + shared.string());
    EXPECT_TRUE(fs::is_empty(shared / "home"));
    EXPECT_TRUE(fs::is_empty(shared / "out"));
}

}  // namespace
}  // namespace vurn
