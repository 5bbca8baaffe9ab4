// The tool folder: a copied tree keeps its empty folders, permission bits and times (so a tool
// packs it as it would the source); a tool runs inside it with relative names; results move to
// the home folder in place of what stood there, a link there replaced rather than followed; and
// nothing of the folder is left once it goes.
#include "platform/tool_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "platform/file_io.hpp"
#include "platform/closed_paths.hpp"
#include "platform/file_replace.hpp"
#include "platform/own_leftovers.hpp"
#include "platform/private_folder.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

void set_mtime(const fs::path& path, std::time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(ToolFolder, CopiesATreeAsItStandsAndMovesResultsOutInPlaceOfALink) {
    ScratchDir scratch;
    const fs::path source = scratch / "source";
    write_file_from_string(source / "a/f.txt", "content\n");
    fs::create_directories(source / "empty");
    fs::permissions(source / "a/f.txt", fs::perms(0640));
    fs::permissions(source / "a", fs::perms(0750));
    fs::permissions(source / "empty", fs::perms(0755));
    fs::permissions(source, fs::perms(0755));
    for (const char* entry : {"a/f.txt", "a", "empty", ""}) set_mtime(source / entry, 1000000000);
    const fs::path home = scratch / "home";
    fs::create_directories(scratch / "victim");
    fs::create_directories(home);
    fs::create_directory_symlink(scratch / "victim", home / "result");

    {
        ToolFolder tools(home);
        tools.copy_tree_in(source, "corpus");
        ToolRunOptions options{"tool.log", true, {}, std::chrono::seconds(30)};
        ASSERT_TRUE(tools.run_ok({"sh", "-c",
                                  "stat -c '%n %a %Y' corpus corpus/a corpus/a/f.txt corpus/empty && mkdir result && "
                                  "cp corpus/a/f.txt result/"},
                                 options));
        const std::optional<Bytes> log = tools.read_file("tool.log");
        ASSERT_TRUE(log);
        EXPECT_EQ(std::string(log->begin(), log->end()),
                  "corpus 755 1000000000\ncorpus/a 750 1000000000\ncorpus/a/f.txt 640 1000000000\n"
                  "corpus/empty 755 1000000000\n");
        EXPECT_EQ(tools.file_size("corpus/a/f.txt"), std::optional<std::uint64_t>(8));
        EXPECT_FALSE(tools.file_size("corpus/a"));
        tools.take_out("result");
        tools.take_out("never_made");
    }
    EXPECT_FALSE(fs::is_symlink(home / "result"));
    EXPECT_EQ(testing::read_text(home / "result/f.txt"), "content\n");
    EXPECT_TRUE(fs::is_empty(scratch / "victim"));
    // Only the result is left in the home folder.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(home)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"result"});
}

// Another user's folder (mode 0777) in their output folder, in a sticky folder everyone may write
// to, holding a third user's files: a study clearing the name, or moving a result there, is
// refused as it would be for that user's file, and nothing of either user's is removed.
TEST(ToolFolder, AnotherUsersFolderAtAResultNameIsRefusedWithEverythingInIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give entries to other users";
    ScratchDir scratch;
    const fs::path shared = scratch / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    const fs::path output = shared / "U/g";
    const fs::path theirs = output / "golden_python_decoded";
    write_file_from_string(theirs / "vdir/v.txt", "the third user's\n");
    for (const fs::path& path : {shared / "U", output, theirs}) ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    fs::permissions(theirs, fs::perms(0777));
    for (const fs::path& path : {theirs / "vdir", theirs / "vdir/v.txt"})
        ASSERT_EQ(::lchown(path.c_str(), 12345, 12345), 0);

    const std::string refusal = std::string(MSG_UNSAFE_OTHERS_FILE) + theirs.string();
    const std::string name = theirs.filename().string();
    const std::pair<const char*, std::function<void(ToolFolder&)>> removals[] = {
        {"clear_at_home", [&](ToolFolder& tools) { tools.clear_at_home(name); }},
        {"take_out",
         [&](ToolFolder& tools) {
             tools.make_folder(name);
             tools.take_out(name);
         }},
    };
    for (const auto& [what, removal] : removals) {
        SCOPED_TRACE(what);
        ToolFolder tools(output);
        EXPECT_EQ(testing::failure_of([&, &removes = removal] { removes(tools); }), refusal);
        EXPECT_EQ(testing::read_text(theirs / "vdir/v.txt"), "the third user's\n");
    }
}

// A run killed while its tool worked leaves its folder, in the user's own place for tools and, for
// a result being copied back, in the home folder: the next run removes both, but never a folder a
// living run still holds, nor a folder of ours the program did not mark as its own when it made it
// (one renamed to the shape, say).
TEST(ToolFolder, FoldersOfKilledRunsGoWithTheNextRunAndHeldOnesStay) {
    ScratchDir scratch;
    const fs::path home = scratch / "home";
    const fs::path place = open_own_tool_place(home.string()).path;
    const std::string left = run_folder_name(TOOL_FOLDER_NAME);
    const std::string held = run_folder_name(TOOL_FOLDER_NAME);
    const std::string renamed = run_folder_name(TOOL_FOLDER_NAME);
    for (const fs::path& folder : {home / left, home / held, place / left, place / held}) {
        // As the program makes them: private, marked, then filled.
        fs::create_directories(folder.parent_path());
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
        const UniqueFd made(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(mark_own_folder(made.get()), 0);
        fs::create_directories(folder / "inside");
    }
    for (const fs::path& folder : {home / renamed, place / renamed}) fs::create_directories(folder / "inside");
    // A living run holds its folder locked.
    const UniqueFd holding_home(::open((home / held).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd holding_place(::open((place / held).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(holding_home.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::flock(holding_place.get(), LOCK_EX | LOCK_NB), 0);

    { ToolFolder tools(home); }
    EXPECT_FALSE(fs::exists(home / left));
    EXPECT_FALSE(fs::exists(place / left));
    EXPECT_TRUE(fs::exists(home / held / "inside"));
    EXPECT_TRUE(fs::exists(place / held / "inside"));
    EXPECT_TRUE(fs::exists(home / renamed / "inside"));
    EXPECT_TRUE(fs::exists(place / renamed / "inside"));
    fs::remove_all(place / held);
    fs::remove_all(place / renamed);
}

// Sets an environment variable for the lifetime of the object and restores what was there.
class VariableSetting {
public:
    VariableSetting(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~VariableSetting() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    VariableSetting(const VariableSetting&) = delete;
    VariableSetting& operator=(const VariableSetting&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Regression: a tool inherited the caller's PWD and OLDPWD, and a shell goes by PWD when it names
// the folder it is in (dash's logical `cd`, a script's `$(dirname "$0")`): a caller that entered
// its folder through another user's link led the tool's script through that link, which the user
// could swap. A tool also started with a fourth descriptor, the child's spare /dev/null, and with
// whatever else the caller held open without close-on-exec. A tool now starts with no name of the
// caller's folders (PWD absent, or the folder it works in) and with its three standard descriptors
// alone.
TEST(ToolFolder, AToolInheritsNoFolderNameOfTheCallerAndOnlyItsThreeStandardDescriptors) {
    ScratchDir scratch;
    fs::create_directories(scratch / "entered");
    const VariableSetting pwd("PWD", (scratch / "entered").string());
    const VariableSetting oldpwd("OLDPWD", (scratch / "before").string());
    const UniqueFd kept_open(::open("/dev/null", O_RDONLY));  // no close-on-exec
    ASSERT_TRUE(kept_open.valid());
    ToolFolder tools(scratch / "home");
    const ToolRunOptions limited{"", false, {}, std::chrono::seconds(30)};
    ASSERT_TRUE(tools.run_ok({"env"}, ToolRunOptions{"env.txt", true, {}, std::chrono::seconds(30)}));
    ASSERT_TRUE(tools.run_ok({"sh", "-c", "pwd -P > folder.txt"}, limited));
    // The shell lists its own descriptors from a child of its own, so nothing the listing opens
    // counts; into the log, as a redirection would keep a copy of the shell's output open.
    ASSERT_TRUE(tools.run_ok({"sh", "-c", "ls /proc/$$/fd; :"}, ToolRunOptions{"fds.txt", true, {}, std::chrono::seconds(30)}));
    const std::optional<Bytes> environment = tools.read_file("env.txt");
    const std::optional<Bytes> folder = tools.read_file("folder.txt");
    const std::optional<Bytes> descriptors = tools.read_file("fds.txt");
    ASSERT_TRUE(environment && folder && descriptors);
    const std::string tool_folder = testing::text_of(*folder);
    for (std::istringstream lines(testing::text_of(*environment)); !lines.eof();) {
        std::string line;
        std::getline(lines, line);
        EXPECT_FALSE(line.starts_with("OLDPWD=")) << line;
        if (line.starts_with("PWD=")) {
            EXPECT_EQ(line.substr(4) + "\n", tool_folder);
        }
    }
    EXPECT_EQ(testing::text_of(*descriptors), "0\n1\n2\n");
}

// Every name the tool folder is given stays inside it: "", ".", "..", an absolute name or an empty
// name between slashes is refused before anything is done, a link on the way is never followed
// (even one the tool made), and a name the tool is given is spelled from the folder it works in.
TEST(ToolFolder, ANameLeavesTheFolderNeitherByItsSpellingNorThroughALink) {
    ScratchDir scratch;
    write_file_from_string(scratch / "outside/x.txt", "outside\n");
    write_file_from_string(scratch / "source.txt", "source\n");
    const fs::path home = scratch / "home";
    ToolFolder tools(home);
    tools.make_folder("a");
    const ToolRunOptions plain{"", false, {}, std::chrono::seconds(30)};
    ASSERT_TRUE(tools.run_ok({"ln", "-s", (scratch / "outside").string(), "link"}, plain));

    using Use = std::function<void(const std::string&)>;
    const std::pair<const char*, Use> uses[] = {
        {"copy_file_in", [&](const std::string& name) { tools.copy_file_in(scratch / "source.txt", name); }},
        {"copy_tree_in", [&](const std::string& name) { tools.copy_tree_in(scratch / "outside", name); }},
        {"make_folder", [&](const std::string& name) { tools.make_folder(name); }},
        {"remove", [&](const std::string& name) { tools.remove(name); }},
        {"file_size", [&](const std::string& name) { (void)tools.file_size(name); }},
        {"read_file", [&](const std::string& name) { (void)tools.read_file(name); }},
        {"has_folder", [&](const std::string& name) { (void)tools.has_folder(name); }},
        {"walk", [&](const std::string& name) { tools.walk(name, FolderWalk{}); }},
        {"clear_at_home", [&](const std::string& name) { tools.clear_at_home(name); }},
        {"take_out", [&](const std::string& name) { tools.take_out(name); }},
        {"run log", [&](const std::string& name) { tools.run({"true"}, ToolRunOptions{name, false, {}, {}}); }},
        {"run folder", [&](const std::string& name) { tools.run({"true"}, ToolRunOptions{"", false, name, {}}); }},
        {"run argument", [&](const std::string& name) { tools.run({"true", ToolArgument::name(name)}, plain); }},
    };
    for (const char* name : {"", ".", "..", "/", "../x.txt", "a/../../x.txt", "a//b", "a/", "./a", "/etc/passwd"}) {
        for (const auto& [what, use] : uses) {
            // An empty log or working folder means none.
            if (*name == '\0' && std::string_view(what).starts_with("run ") && std::string_view(what) != "run argument")
                continue;
            SCOPED_TRACE(std::string(what) + " '" + name + "'");
            EXPECT_EQ(testing::failure_of([&, &uses_name = use] { uses_name(name); }),
                      std::string(MSG_UNSAFE_TOOL_NAME) + name);
        }
    }
    // A name inside the folder, but through the tool's link: nothing is reached behind it.
    EXPECT_FALSE(tools.file_size("link/x.txt"));
    EXPECT_FALSE(tools.read_file("link/x.txt"));
    EXPECT_FALSE(tools.has_folder("link"));
    EXPECT_NE(testing::failure_of([&] { tools.make_folder("link/made"); }), testing::NO_FAILURE);
    EXPECT_NE(testing::failure_of([&] { tools.copy_file_in(scratch / "source.txt", "link/copied.txt"); }),
              testing::NO_FAILURE);
    EXPECT_NE(testing::failure_of([&] { tools.remove("link/x.txt"); }), testing::NO_FAILURE);
    EXPECT_NE(testing::failure_of([&] { tools.run({"true"}, ToolRunOptions{"link/log.txt", false, {}, {}}); }),
              testing::NO_FAILURE);
    EXPECT_EQ(testing::folder_names(scratch / "outside"), std::vector<std::string>{"x.txt"});
    EXPECT_EQ(testing::read_text(scratch / "outside/x.txt"), "outside\n");

    // Names as the tool is given them, from the folder it works in.
    tools.make_folder("a/b");
    ASSERT_TRUE(tools.run_ok({"sh", "-c", "printf '%s\\n' \"$@\"", "sh", ToolArgument::name("x"),
                              ToolArgument::name("-y"), ToolArgument::name("a/z", "-o"), "-literal"},
                             ToolRunOptions{"names.log", true, "a/b", {}}));
    const std::optional<Bytes> names = tools.read_file("names.log");
    ASSERT_TRUE(names);
    EXPECT_EQ(testing::text_of(*names), "../../x\n../../-y\n-o../../a/z\n-literal\n");
    ASSERT_TRUE(tools.run_ok({"sh", "-c", "printf '%s\\n' \"$@\"", "sh", ToolArgument::name("x"),
                              ToolArgument::name("-y"), ToolArgument::name("@list")},
                             ToolRunOptions{"names.log", true, {}, {}}));
    EXPECT_EQ(testing::text_of(tools.read_file("names.log").value_or(Bytes())), "x\n./-y\n./@list\n");
}

}  // namespace
}  // namespace vurn
