// Where the outside tools of the baselines and the reference decoder work: each one in a folder
// the run made for it (this user's, mode 0700) on a path no other user can change, and given no
// name outside it; and, as root with the output folder inside another user's folder, a swap of the
// work folder for that user's links into a root-only folder while a tool runs reaches nothing
// there, nor does a swap that puts that user's script where the decoder's folder was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "format/sha256.hpp"
#include "harness/baselines.hpp"
#include "planner/dataset_walk.hpp"
#include "planner/greedy_packer.hpp"
#include "platform/private_folder.hpp"
#include "platform/process_runner.hpp"
#include "platform/tool_folder.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {
// Named apart: the test sources of a program are built together.
namespace tool_checks {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Every tool a baseline or the reference decoder starts.
constexpr const char* TOOLS[] = {"tar", "zip", "unzip", "zstd", "brotli", "7z", "python3"};

// A script at bin/<tool> that runs `before`, then the real tool with its arguments, then `after`,
// and ends as the tool ended.
void write_wrapper(const fs::path& bin, const std::string& tool, const std::string& before, const std::string& after) {
    const std::optional<std::string> real = find_in_path(tool);
    ASSERT_TRUE(real) << "tool missing from this machine: " << tool;
    const fs::path script = bin / tool;
    std::ofstream(script) << "#!/bin/sh\n" << before << "\n\"" << *real << "\" \"$@\"\nrc=$?\n" << after << "\nexit $rc\n";
    fs::permissions(script, fs::perms::owner_all);
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string make_dataset(const fs::path& root) {
    write_file_from_string(root / "plain.txt", "plain text\n");
    write_binary_file(root / "sub/deep/noise.bin", testing::xorshift_bytes(40000));
    write_file_from_string(root / "sub/-leading dash.txt", "a name a tool could read as an option\n");
    return compute_dataset_sha256(read_dataset(root));
}

std::vector<BaselineResult> run_every_baseline(const CorpusEntry& corpus, const fs::path& output,
                                               const std::string& digest) {
    return {run_zip_deflate_baseline(corpus, output, digest),
            run_tar_gzip_baseline(corpus, output, digest, P7A_BASELINES_FOLDER),
            run_tar_compressor_baseline(corpus, output, digest, "zstd"),
            run_tar_compressor_baseline(corpus, output, digest, "brotli"), run_7z_baseline(corpus, output, digest)};
}

TEST(BaselineTools, EachToolWorksInAFolderOfTheRunsOwnAndIsGivenNoNameOutsideIt) {
    ScratchDir scratch;
    const std::string digest = make_dataset(scratch / "data");
    const CorpusEntry corpus{"set_1", "label", scratch / "data"};
    const fs::path output = scratch / "out";
    const fs::path archive = scratch / "archives/greedy.vurn";
    ASSERT_EQ(pack_greedy_event_local(scratch / "data", archive, "original", false).decoded_sha256, digest);

    // Each tool records the owner, mode and path of the folder it works in (the dataset's copy is
    // a folder inside it), every folder above it another user could change, and every argument
    // that names something by an absolute path.
    const fs::path bin = scratch / "bin";
    fs::create_directories(bin);
    const fs::path seen = scratch / "seen.log";
    const fs::path outside = scratch / "outside.log";
    const fs::path above = scratch / "above.log";
    const std::string record = testing::record_open_folders_above_cwd(above) + "\n" +
        "top=$(pwd -P); case \"$top\" in */corpus) top=${top%/corpus} ;; esac\n"
        "stat -c '%u %a %n' \"$top\" >> '" + seen.string() + "'\n"
        "for a in \"$@\"; do case \"$a\" in *" + scratch.path().string() + "*) echo \"$0 $a\" >> '" +
        outside.string() + "' ;; esac; done";
    for (const char* tool : TOOLS) write_wrapper(bin, tool, record, ":");
    testing::PathSetting path(testing::PathSetting::first_on_path(bin));

    for (const BaselineResult& result : run_every_baseline(corpus, output, digest))
        EXPECT_TRUE(result.decoded_ok) << result.name << " " << result.notes;
    // A link planted at the decoder's log is replaced, not written through.
    write_file_from_string(scratch / "victim.txt", "keep me");
    fs::create_directories(scratch / "logs");
    fs::create_symlink(scratch / "victim.txt", scratch / "logs/set_1.log");
    {
        // The decoder script is found from the repository top.
        testing::CurrentFolder top(fs::path(VURN_SOURCE_DIR).parent_path());
        EXPECT_TRUE(run_python_reference_decode(archive, scratch / "decoded/set_1", scratch / "logs/set_1.log", digest));
    }
    EXPECT_EQ(compute_dataset_sha256(read_dataset(scratch / "decoded/set_1")), digest);

    EXPECT_FALSE(fs::exists(outside)) << testing::read_text(outside);
    std::size_t tool_runs = 0;
    for (const std::string& line : lines_of(above)) {
        EXPECT_TRUE(line.starts_with("cwd ")) << line;
        tool_runs += line.starts_with("cwd ");
    }
    EXPECT_EQ(tool_runs, 15u);
    const std::vector<std::string> runs = lines_of(seen);
    // zip and unzip, tar twice for gzip, tar and zstd twice, tar and brotli twice, 7z twice, python3.
    EXPECT_EQ(runs.size(), 15u);
    for (const std::string& run : runs) {
        std::istringstream fields(run);
        unsigned owner = 0;
        std::string mode;
        std::string folder;
        fields >> owner >> mode;
        std::getline(fields >> std::ws, folder);
        EXPECT_EQ(owner, ::geteuid()) << run;
        EXPECT_EQ(mode, "700") << run;
        EXPECT_TRUE(is_run_folder_name(fs::path(folder).filename().string(), TOOL_FOLDER_NAME)) << run;
        EXPECT_FALSE(fs::exists(folder)) << run;
    }
    // Nothing of the tools' folders is left; their results are in the work folder.
    for (const fs::path& home : {output / P7A_BASELINES_FOLDER / corpus.id, scratch / "decoded"})
        for (const auto& entry : fs::directory_iterator(home))
            EXPECT_FALSE(is_run_folder_name(entry.path().filename().string(), TOOL_FOLDER_NAME)) << entry.path();
    for (const char* kept : {"baseline_zip_deflate.zip", "zip_decoded", "zip.log", "baseline.tar.gz",
                             "tar_gzip_decoded", "zstd_input.tar", "zstd_decoded.tar", "7z_decoded", "baseline.7z"})
        EXPECT_TRUE(fs::exists(output / P7A_BASELINES_FOLDER / corpus.id / kept)) << kept;
    EXPECT_TRUE(file_contains_text(scratch / "logs/set_1.log", "decoded_sha256=" + digest));
    EXPECT_FALSE(fs::is_symlink(scratch / "logs/set_1.log"));
    EXPECT_EQ(testing::read_text(scratch / "victim.txt"), "keep me");
}

// Root runs the baselines with its output folder in a folder another user made in a sticky
// folder everyone may write to. While each tool runs, that user puts a link in place of the work
// folder, to a folder of theirs whose archive, log and restore names all lead into a root-only
// folder, and puts the real folder back when the tool ends.
TEST(BaselineTools, SwappedWorkFolderNeverLeadsAToolIntoARootOnlyFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user through setpriv";
    if (!fs::exists(testing::SETPRIV)) GTEST_SKIP() << "needs " << testing::SETPRIV << " to act as a second user";
    ScratchDir scratch;
    fs::permissions(scratch.path(), fs::perms(0711));
    const std::string digest = make_dataset(scratch / "data");
    const CorpusEntry corpus{"set_1", "label", scratch / "data"};

    const fs::path shared = scratch / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    const auto second_user_line = [](const std::string& command) {
        std::string line = std::string(testing::SETPRIV);
        for (const std::string& argument : testing::as_second_user({"sh", "-c"})) line += " " + argument;
        return line + " '" + command + "'";
    };
    if (std::system(second_user_line("test -w " + shared.string()).c_str()) != 0)
        GTEST_SKIP() << "the second user cannot reach " << shared << " (run with a TMPDIR others may enter)";

    const fs::path theirs = shared / "bl";     // the output folder's parent, the second user's
    const fs::path links = shared / "theirs";  // their stand-in for the work folder
    const fs::path root_only = scratch / "root_only";
    fs::create_directories(root_only);
    fs::permissions(root_only, fs::perms(0700));
    write_file_from_string(root_only / "secret.txt", "root only\n");
    const std::vector<std::string> names = {
        "baseline_zip_deflate.zip", "zip_decoded", "zip.log", "baseline.tar.gz", "tar_gzip_decoded", "tar_gzip.log",
        "baseline.tar.zst", "zstd_decoded", "zstd.log", "zstd_input.tar", "zstd_decoded.tar", "baseline.tar.br",
        "brotli_decoded", "brotli.log", "brotli_input.tar", "brotli_decoded.tar", "baseline.7z", "7z_decoded",
        "7z.log"};
    std::string plant = "mkdir -p " + theirs.string() + " " + (links / corpus.id).string();
    for (const std::string& name : names)
        plant += " && ln -s " + (root_only / name).string() + " " + (links / corpus.id / name).string();
    ASSERT_EQ(std::system(second_user_line(plant).c_str()), 0);

    const fs::path bin = scratch / "bin";
    fs::create_directories(bin);
    const fs::path swaps = scratch / "swaps.log";
    const std::string work = (theirs / P7A_BASELINES_FOLDER).string();
    const std::string aside = (theirs / "aside").string();
    const std::string swap = second_user_line("mv " + work + " " + aside + " && ln -s " + links.string() + " " + work) +
                             " && echo swapped >> " + swaps.string();
    const std::string restore = second_user_line("rm -f " + work + " && mv " + aside + " " + work);
    for (const char* tool : TOOLS) write_wrapper(bin, tool, swap, restore);
    testing::PathSetting path(testing::PathSetting::first_on_path(bin));

    const std::vector<BaselineResult> results = run_every_baseline(corpus, theirs, digest);

    // Every tool run but the reference decoder's (not run here) was swapped under.
    EXPECT_EQ(lines_of(swaps).size(), 14u) << "without the swaps the test shows nothing";
    std::vector<std::string> in_root_only;
    for (const auto& entry : fs::directory_iterator(root_only)) in_root_only.push_back(entry.path().filename().string());
    EXPECT_EQ(in_root_only, std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(testing::read_text(root_only / "secret.txt"), "root only\n");
    // What the tools made reached the real work folder.
    for (const BaselineResult& result : results) {
        EXPECT_TRUE(result.decoded_ok) << result.name << " " << result.notes;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(result.archive_path))) << result.archive_path;
    }
}

// Root runs the reference decoder with its output folder in a folder another user made in a
// sticky folder everyone may write to. The decoder asks for its current folder and opens its script
// by that name; just before, that user moves the output folder aside and puts a folder of theirs in
// its place, holding their own script under the name the decoder's folder had. Their script never
// runs as root, and the decoder's folder has no folder above it that user could change.
TEST(BaselineTools, ASwappedOutputFolderNeverRunsAnotherUsersScriptAsTheDecoder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user through setpriv";
    if (!fs::exists(testing::SETPRIV)) GTEST_SKIP() << "needs " << testing::SETPRIV << " to act as a second user";
    ScratchDir scratch;
    fs::permissions(scratch.path(), fs::perms(0711));
    const std::string digest = make_dataset(scratch / "data");
    const fs::path archive = scratch / "archives/greedy.vurn";
    ASSERT_EQ(pack_greedy_event_local(scratch / "data", archive, "original", false).decoded_sha256, digest);

    const fs::path shared = scratch / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    const auto as_second_user = [](const std::string& command) {
        std::string line = std::string(testing::SETPRIV);
        for (const std::string& argument : testing::as_second_user({"sh", "-c"})) line += " " + argument;
        return line + " '" + command + "'";
    };
    const fs::path theirs = shared / "U";
    if (std::system(as_second_user("mkdir " + theirs.string()).c_str()) != 0)
        GTEST_SKIP() << "the second user cannot reach " << shared << " (run with a TMPDIR others may enter)";
    const fs::path output = theirs / "out";
    fs::create_directories(output);

    // Their script leaves a mark only root can make, in the scratch folder (mode 0711).
    const fs::path mark = scratch / "their_script_ran_as_root";
    const fs::path script = fs::path(REFERENCE_DECODER_SCRIPT).filename();
    const fs::path bin = scratch / "bin";
    fs::create_directories(bin);
    const fs::path above = scratch / "above.log";
    const std::string aside = (theirs / "aside").string();
    const fs::path their_script = scratch / "their_script.py";
    write_file_from_string(their_script, "open(\"" + mark.string() + "\", \"w\").write(\"ran\\n\")\n");
    const std::string their_folder = output.string() + "/$(basename \"$cwd\")";
    const std::string swap = as_second_user("mv " + output.string() + " " + aside + " && mkdir -p " + their_folder +
                                            " && cp " + their_script.string() + " " + their_folder + "/" +
                                            script.string());
    const std::string put_back = as_second_user("rm -rf " + output.string() + " && mv " + aside + " " + output.string());
    // As the interpreter does: the script is opened by the name of the current folder.
    const std::optional<std::string> python = find_in_path("python3");
    ASSERT_TRUE(python);
    std::ofstream(bin / "python3") << "#!/bin/sh\n"
                                   << testing::record_open_folders_above_cwd(above) << "\n"
                                   << "cwd=$(pwd -P); export cwd\n" << swap << "\n"
                                   << "flag=$1; name=$2; shift 2\n"
                                   << "\"" << *python << "\" \"$flag\" \"$cwd/$name\" \"$@\"\nrc=$?\n"
                                   << put_back << "\nexit $rc\n";
    fs::permissions(bin / "python3", fs::perms::owner_all);
    testing::PathSetting path(testing::PathSetting::first_on_path(bin));

    {
        testing::CurrentFolder top(fs::path(VURN_SOURCE_DIR).parent_path());
        EXPECT_TRUE(run_python_reference_decode(archive, output / "decoded", scratch / "decode.log", digest))
            << testing::read_text(scratch / "decode.log");
    }
    EXPECT_FALSE(fs::exists(mark)) << "another user's script ran as root";
    const std::vector<std::string> lines = lines_of(above);
    ASSERT_FALSE(lines.empty()) << "the decoder never ran";
    EXPECT_EQ(lines.size(), 1u) << testing::read_text(above);
    EXPECT_EQ(compute_dataset_sha256(read_dataset(output / "decoded")), digest);
}

}  // namespace tool_checks
}  // namespace
}  // namespace vurn
