// The command line's golden cases: every cases/<name>.sh is a small shell script run in a fresh
// folder seeded with the fixed fixtures below; its standard output, standard error and exit code
// must equal cases/<name>.stdout, .stderr and .exit exactly, after the normalisation README.md
// lists. With VURN_GOLDEN_UPDATE=1 the run writes the expectations instead of comparing them,
// for a change that is intended and reviewed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../format/archive_fixtures.hpp"
#include "../hostile/hostile_support.hpp"
#include "../test_support.hpp"
#include "format/container.hpp"
#include "platform/file_io.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/support_cut_plan.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

const fs::path CASE_FOLDER = fs::path(VURN_SOURCE_DIR) / "tests" / "golden" / "cases";

// The folder every case starts from:
//   data/         a small tree (nested text, a name with spaces, an empty file, a log above the
//                 small-file threshold, a little binary noise)
//   a.vurn        data packed with the small-files profile
//   plan.json     the checkpointed planner's plan of data, for --pack
//   corrupt.vurn  a.vurn with its last payload byte flipped
//   future.vurn   a.vurn with its bundle manifest version set to 99, resealed
//   hostile.vurn  a bundle archive naming "../evil.txt"
//   new.txt, updates.json   inputs of the update commands
void seed(const fs::path& folder) {
    const fs::path data = folder / "data";
    write_file_from_string(data / "README.md", "# sample\nline two\n");
    write_file_from_string(data / "src/app.js", "console.log('vurn');\n");
    write_file_from_string(data / "src/lib/util.js", std::string(3000, 'u'));
    write_file_from_string(data / "docs/notes with space.txt", "spaces inside names are fine\n");
    write_file_from_string(data / "empty.txt", "");
    std::string log;
    for (int i = 0; i < 300; ++i) log += "event " + std::to_string(i) + " status ok\n";
    write_file_from_string(data / "logs/big.log", log);
    write_binary_file(data / "media/noise.bin", testing::xorshift_bytes(600));

    const fs::path archive = folder / "a.vurn";
    pack_p7b_archive_scheduled(data, archive, make_pack_folder_options("small-files"), "original", false, nullptr);
    write_support_cut_plan(data, folder / "plan.json", "original", 1);

    Bytes image = read_file_bytes(archive);
    image[image.size() - CONTAINER_FOOTER_SIZE - 1] ^= 0x01;
    write_binary_file(folder / "corrupt.vurn", image);

    const LoadedArchive loaded = read_archive(archive);
    Bytes manifest = loaded.manifest_bytes;
    manifest.at(8) = 99;  // the version varint behind the 8-byte bundle manifest magic
    write_container(folder / "future.vurn", manifest, loaded.payload_bytes, loaded.sha256_original,
                    loaded.compression_plan_hash, MANIFEST_FLAG_P7B);

    const testing::BundleArchive hostile = testing::make_bundle_archive(
        {{"fine.txt", testing::bytes_of("fine\n")}, {"../evil.txt", testing::bytes_of("evil\n")}});
    write_container(folder / "hostile.vurn", hostile.manifest, hostile.payload, hostile.sha256_original,
                    hostile.plan_hash, MANIFEST_FLAG_P7B);

    write_file_from_string(folder / "new.txt", "replacement\n");
    write_file_from_string(folder / "updates.json",
                           R"({"updates":[{"path":"docs/added.txt","data_base64":"YWRkZWQK"},)"
                           R"({"path":"README.md","data_base64":"IyBuZXcK"}]})"
                           "\n");
}

// Every occurrence of `from` becomes `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The digits and point of the value after every "_ms=" become <MS>.
std::string mask_timings(std::string text) {
    const std::string key = "_ms=";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const std::size_t start = at + key.size();
        std::size_t end = start;
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
        if (end > start) text.replace(start, end - start, "<MS>");
    }
    return text;
}

// Values that differ from run to run or from build to build (README.md keeps the same list).
std::string normalise(std::string text, const fs::path& folder) {
    text = replace_all(text, fs::weakly_canonical(folder).string(), "<TMP>");
    text = replace_all(text, folder.string(), "<TMP>");
    text = mask_timings(text);
    for (const char* profile : {"Release_AVX2", "Release_scalar"})
        text = replace_all(text, std::string("build_profile=") + profile, "build_profile=<BUILD_PROFILE>");
    for (const char* flag : {"true", "false"})
        text = replace_all(text, std::string("avx2_build=") + flag, "avx2_build=<AVX2_BUILD>");
    return text;
}

std::vector<std::string> case_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(CASE_FOLDER))
        if (entry.path().extension() == ".sh") names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_or_missing(const fs::path& path) {
    return fs::exists(path) ? hostile::text_of_file(path) : "<missing " + path.filename().string() + ">";
}

TEST(Golden, EveryCaseMatchesItsExpectations) {
    const char* update_flag = std::getenv("VURN_GOLDEN_UPDATE");
    const bool update = update_flag && std::string(update_flag) == "1";
    const testing::ScratchDir scratch;
    seed(scratch / "seed");

    const std::vector<std::string> names = case_names();
    ASSERT_FALSE(names.empty()) << "no cases in " << CASE_FOLDER;
    for (const std::string& name : names) {
        SCOPED_TRACE("case " + name);
        const fs::path folder = scratch / "run" / name;
        fs::create_directories(folder);
        fs::copy(scratch / "seed", folder, fs::copy_options::recursive);
        const fs::path script = CASE_FOLDER / (name + ".sh");
        std::vector<std::pair<std::string, std::string>> environment = testing::leak_checked_run();
        environment.insert(environment.end(), {{"VURN", VURN_NATIVE_PATH}, {"LC_ALL", "C"}});
        const hostile::ProgramRun run = hostile::run_process("/bin/bash", {script.string()}, folder, "/dev/null", environment);
        const std::string out = normalise(run.out, folder);
        const std::string err = normalise(run.err, folder);
        const std::string code = std::to_string(run.exit_code) + "\n";
        const fs::path expected = CASE_FOLDER / name;
        if (update) {
            write_file_from_string(expected.string() + ".stdout", out);
            write_file_from_string(expected.string() + ".stderr", err);
            write_file_from_string(expected.string() + ".exit", code);
        } else {
            EXPECT_EQ(out, read_or_missing(expected.string() + ".stdout"));
            EXPECT_EQ(err, read_or_missing(expected.string() + ".stderr"));
            EXPECT_EQ(code, read_or_missing(expected.string() + ".exit"));
        }
        fs::remove_all(folder);
    }
}

}  // namespace
}  // namespace vurn
