// Attacks on the names a study writes, built from a clean run's own listing of everything it made:
// a link of the output folder's owner at every file name (replaced, never written through), and a
// folder of the owner's holding a third user's files at every folder name (never taken with it).
// A result added to a study later is in its listing, so it is attacked without anyone naming it.
// Shared by the golden chain's suite and the long studies' (run in CI's long-studies phase).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "platform/private_folder.hpp"
#include "study_test_support.hpp"

namespace vurn::testing {

// A study as CI runs it: one process of the program or several on one output folder, each from the
// repository top, each given the output folder after its own arguments.
struct StudyChain {
    const char* name;  // the test's name, and the study's folder in CI's long-studies phase
    std::vector<std::vector<std::string>> processes;
};
inline void PrintTo(const StudyChain& study, std::ostream* out) { *out << study.name; }
// The committed fixture as CI names it to the studies, from the repository top.
inline const std::string FIXTURE_ARGUMENT{GOLDEN_FIXTURE_DIR};

// Where a run's output lies below the top that holds everything it makes: two folders down, since
// the bundle writer keeps its self-check copies in p7b_vd two folder levels above an archive's
// folder. Those copies are named from the archive's whole path, so an attacked run is given the
// very path its clean run was: only then are the names the same.
inline const std::filesystem::path OWNERS_FOLDER = "user";
inline const std::filesystem::path OUTPUT_BELOW_TOP = OWNERS_FOLDER / "out";
// The owner of the output folder, and a third user who keeps files in a folder of the owner's.
constexpr uid_t OUTPUT_OWNER = SECOND_USER;
constexpr uid_t THIRD_USER = 12345;
// What the third user keeps in each folder planted at a folder name of a run's.
inline const std::string THIRD_USERS_FOLDER = "third_users";
inline const std::string THIRD_USERS_TEXT = "theirs\n";

// Everything a clean run made below its top: regular files, and folders parents first, relative
// and "/"-separated; the owner's two folders the test makes are left out.
struct StudyListing {
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

inline StudyListing list_study_top(const std::filesystem::path& top) {
    StudyListing listing;
    const std::set<std::string> made_by_test = {OWNERS_FOLDER.generic_string(), OUTPUT_BELOW_TOP.generic_string()};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
        const std::string name = entry.path().lexically_relative(top).generic_string();
        if (entry.is_symlink()) continue;
        if (entry.is_directory()) {
            if (!made_by_test.count(name)) listing.folders.push_back(name);
        } else if (entry.is_regular_file()) {
            listing.files.push_back(name);
        }
    }
    std::sort(listing.files.begin(), listing.files.end());
    // Sorted, a folder comes before every folder below it.
    std::sort(listing.folders.begin(), listing.folders.end());
    return listing;
}

// Makes the top (root's), and the owner's folder and output folder in it (theirs, plain 0755, as a
// user's own folders are); returns the output folder.
inline std::filesystem::path make_study_top(const std::filesystem::path& top) {
    std::filesystem::create_directories(top);
    std::filesystem::permissions(top, std::filesystem::perms(0755));
    for (const std::filesystem::path& folder : {top / OWNERS_FOLDER, top / OUTPUT_BELOW_TOP}) {
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
        EXPECT_EQ(::lchown(folder.c_str(), OUTPUT_OWNER, OUTPUT_OWNER), 0) << folder;
    }
    return top / OUTPUT_BELOW_TOP;
}

// Runs the study's processes in order on `output` from the repository top; the first that fails
// ends the chain, and its run is returned.
inline ProgramRun run_study_chain(const ScratchDir& scratch, const StudyChain& study,
                                  const std::filesystem::path& output) {
    ProgramRun run;
    for (const std::vector<std::string>& process : study.processes) {
        std::vector<std::string> arguments = process;
        arguments.insert(arguments.end(), {"--output", output.string()});
        run = run_native(scratch, arguments);
        if (run.exit_code != 0) break;
    }
    return run;
}

// Failures of one kind, many names: the first few are shown, with how many there were in all, so
// a fault at a hundred thousand names prints a screen, not the whole listing.
class NameFailures {
public:
    explicit NameFailures(std::string what) : what_(std::move(what)) {}
    void add(const std::string& name) {
        if (shown_.size() < SHOWN) shown_.push_back(name);
        ++count_;
    }
    ~NameFailures() {
        if (count_ == 0) return;
        std::string text;
        for (const std::string& name : shown_) text += "\n  " + name;
        ADD_FAILURE() << what_ << " at " << count_ << " names, first:" << text;
    }
    NameFailures(const NameFailures&) = delete;
    NameFailures& operator=(const NameFailures&) = delete;

private:
    static constexpr std::size_t SHOWN = 20;
    std::string what_;
    std::vector<std::string> shown_;
    std::size_t count_ = 0;
};

// Item: a link at every file name the listing holds, to a file of root's that nobody else may
// read, is replaced (or taken away with a work folder of the run's), never written through.
// The links in the owner's two folders are the owner's; below them the folders are root's, as
// the clean run made them (one of the owner's there is the other attack's case), so only root
// can have put a link there, and a link of root's own is still never written through at a name
// the program chose. One target per folder of the listing keeps a run of 200,000 names within a
// few thousand files and still says which folder a write went through.
// A study may also refuse a name it meets (exit 3, an "unsafe" line) where `refusal_allowed`: a
// restore into a decode folder an earlier run left refuses a link at a target, as it does for any
// output folder. Refused or not, nothing is written through.
inline void expect_links_at_every_file_name_replaced(const ScratchDir& scratch, const StudyChain& study,
                                                     const std::filesystem::path& top, const StudyListing& listing,
                                                     bool refusal_allowed = false) {
    namespace fs = std::filesystem;
    ASSERT_FALSE(listing.files.empty());
    const fs::path output = make_study_top(top);
    const fs::path secret = scratch / "root_only";
    fs::create_directories(secret);
    fs::permissions(secret, fs::perms(0700));
    const std::set<fs::path> owners = {top / OWNERS_FOLDER, top / OUTPUT_BELOW_TOP};
    std::map<std::string, fs::path> target_of_folder;
    const auto text_of_target = [](const fs::path& target) { return "root's own " + target.filename().string() + "\n"; };
    for (const std::string& name : listing.files) {
        const fs::path at = top / name;
        const std::string folder = fs::path(name).parent_path().generic_string();
        auto [it, made] = target_of_folder.emplace(folder, secret / ("file_" + std::to_string(target_of_folder.size())));
        if (made) {
            write_text_file(it->second, text_of_target(it->second));
            fs::permissions(it->second, fs::perms(0600));
        }
        fs::create_directories(at.parent_path());
        fs::create_symlink(it->second, at);
        if (owners.count(at.parent_path())) {
            ASSERT_EQ(::lchown(at.c_str(), OUTPUT_OWNER, OUTPUT_OWNER), 0) << at;
        }
    }

    const ProgramRun run = run_study_chain(scratch, study, output);
    const bool refused = refusal_allowed && run.exit_code == 3 && run.err.rfind("error=unsafe", 0) == 0;
    if (!refused) {
        EXPECT_EQ(run.exit_code, 0) << run.err;
    }
    {
        NameFailures written("written through a link");
        for (const auto& [folder, target] : target_of_folder)
            if (testing::read_text(target) != text_of_target(target) || fs::status(target).permissions() != fs::perms(0600))
                written.add(folder + "/* (" + target.string() + ")");
    }
    // A refused run stops at the name it refused, and the links past it stay as planted.
    if (refused) return;
    NameFailures left("a link left that still leads to root's file");
    for (const std::string& name : listing.files)
        if (fs::is_symlink(top / name)) left.add(name);
}

// How often a study is run against the folders planted at its folder names.
enum class PlantedRuns {
    // Until a run goes on without them: each refused folder is given back to root (the third
    // user's files checked and taken out by the test) before the next run, so every name is
    // reached; the runs are one more than the names refused, each stopping early at the next one.
    until_every_name_is_reached,
    // Once: the names up to the first refused one are reached (a long study refuses at hundreds of
    // names, each a run longer than the last).
    once,
};

// Item: at every folder name the listing holds, a folder of the owner's (0777 and 1777 in turn)
// holding a third user's folder and file, all planted at once. A run either goes on without them
// (exit 0) or stops at one (exit 3, naming a planted folder or the third user's in it); never is a
// file of the third user's taken. A folder of root's the run puts aside whole (an earlier copy of
// its own) may carry the third user's files to another name: they are known by their inodes.
inline void expect_third_users_files_below_every_folder_name_kept(const ScratchDir& scratch, const StudyChain& study,
                                                                 const std::filesystem::path& top,
                                                                 const StudyListing& listing, PlantedRuns runs) {
    namespace fs = std::filesystem;
    ASSERT_FALSE(listing.folders.empty());
    const fs::path output = make_study_top(top);
    struct Planted {
        std::string name;  // where it was planted, below the top
        ino_t owners = 0, theirs = 0, file = 0;
        bool given_back = false;
    };
    std::vector<Planted> planted;
    const auto inode_of = [](const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : ino_t{0};
    };
    for (std::size_t i = 0; i < listing.folders.size(); ++i) {
        const fs::path at = top / listing.folders[i];
        fs::create_directories(at);
        fs::permissions(at, fs::perms(i % 2 == 0 ? 0777 : 01777));
        ASSERT_EQ(::lchown(at.c_str(), OUTPUT_OWNER, OUTPUT_OWNER), 0) << at;
        const fs::path theirs = at / THIRD_USERS_FOLDER;
        fs::create_directory(theirs);
        write_text_file(theirs / "x", THIRD_USERS_TEXT);
        for (const fs::path& entry : {theirs, theirs / "x"})
            ASSERT_EQ(::lchown(entry.c_str(), THIRD_USER, THIRD_USER), 0) << entry;
        planted.push_back({listing.folders[i], inode_of(at), inode_of(theirs), inode_of(theirs / "x")});
    }

    for (std::size_t run_count = 1;; ++run_count) {
        const ProgramRun run = run_study_chain(scratch, study, output);
        // Where each of the third user's entries is now, by inode.
        std::map<ino_t, fs::path> third_users;
        for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) == 0 && info.st_uid == THIRD_USER) third_users[info.st_ino] = it->path();
        }
        {
            NameFailures taken("the third user's files taken by run " + std::to_string(run_count));
            for (const Planted& plant : planted) {
                if (plant.given_back) continue;
                const auto file = third_users.find(plant.file);
                if (!third_users.count(plant.theirs) || file == third_users.end() ||
                    testing::read_text(file->second) != THIRD_USERS_TEXT)
                    taken.add(plant.name);
            }
        }
        if (::testing::Test::HasFailure() || run.exit_code == 0) return;
        ASSERT_EQ(run.exit_code, 3) << "run " << run_count << ": " << run.err;
        // The planted folder a refusal names: the owner's folder itself, or the third user's in it.
        Planted* refused = nullptr;
        for (const std::string_view message : {MSG_UNSAFE_OTHERS_FILE, MSG_UNSAFE_VERIFY_FOLDER}) {
            const std::string prefix = "error=" + std::string(message);
            if (!run.err.starts_with(prefix) || !run.err.ends_with("\n")) continue;
            const ino_t named = inode_of(run.err.substr(prefix.size(), run.err.size() - prefix.size() - 1));
            for (Planted& plant : planted)
                if (!plant.given_back && named != 0 && (named == plant.owners || named == plant.theirs)) refused = &plant;
        }
        ASSERT_NE(refused, nullptr) << "run " << run_count << " names no planted folder: " << run.err;
        if (runs == PlantedRuns::once) return;
        const fs::path theirs = third_users.at(refused->theirs);
        const fs::path owners = theirs.parent_path();
        fs::remove_all(theirs);
        ASSERT_EQ(::lchown(owners.c_str(), 0, 0), 0) << owners;
        fs::permissions(owners, fs::perms(0755));
        refused->given_back = true;
    }
}

}  // namespace vurn::testing
