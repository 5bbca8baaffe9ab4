// The parallel, piecewise restore: streams decoded a piece at a time give exactly what the
// whole-stream road gives (bytes, digests and every failure message), and the number of workers
// never changes which failure is reported or what is restored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "archive_fixtures.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::bytes_of;
using testing::failure_of;
using testing::file_at;
using testing::ScratchDir;
using testing::stream_at;

struct LimitScope {
    explicit LimitScope(std::uint64_t limit) { set_whole_stream_limit(limit); }
    ~LimitScope() { set_whole_stream_limit(std::uint64_t{32} << 20); }
};

// Descriptors this process holds now.
std::size_t open_descriptors() {
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open_now;
    return open_now;
}

// Lowers the process's limit of open descriptors while it lives; the old limit comes back even
// when an assertion ends the test early.
class DescriptorLimit {
public:
    explicit DescriptorLimit(std::size_t limit) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(limit);
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() {
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    bool lowered() const { return lowered_; }

private:
    rlimit saved_{};
    bool lowered_ = false;
};

// The outcome of a writing restore: the failure or the digest, and what the folder then holds.
struct Outcome {
    std::string result;
    DatasetFiles tree;
    bool folder_exists = false;
};

Outcome restore(const LoadedArchive& archive, const fs::path& out) {
    Outcome outcome;
    outcome.result = failure_of([&] {
        outcome.result = decode_archive_files(archive, build_archive_index(archive), out, true);
    });
    if (outcome.result == testing::NO_FAILURE) outcome.result = "ok";
    outcome.folder_exists = fs::exists(out);
    if (outcome.folder_exists) outcome.tree = testing::read_tree(out);
    return outcome;
}

ArchiveBuilder members_archive(const std::string& method) {
    ArchiveBuilder b;
    b.add_bundle({{"a.txt", bytes_of("alpha alpha alpha")},
                  {"d/b.bin", testing::sample_bytes(70000, 3)},
                  {"d/empty", {}},
                  {"z.txt", testing::xorshift_bytes(5000)}},
                 method);
    b.add_bundle({{"whole.bin", testing::sample_bytes(50000, 5)}}, method);
    return b;
}

// Restores the archive and its damaged copy whole and in pieces on each worker count: the sound
// one gives its dataset exactly, the damaged one fails with `failure` and leaves no folder.
void expect_both_roads_on_worker_counts(const ArchiveBuilder& b, const Json& damaged,
                                        std::initializer_list<unsigned> worker_counts, const std::string& failure) {
    for (const bool in_pieces : {false, true}) {
        const LimitScope limit(in_pieces ? 0 : std::uint64_t{32} << 20);
        for (const unsigned threads : worker_counts) {
            SCOPED_TRACE(std::to_string(threads) + (in_pieces ? " threads, pieces" : " threads, whole"));
            const ScopedWorkerLimit scope(threads);
            const ScratchDir dir;
            const Outcome sound = restore(b.loaded(), dir / "sound");
            EXPECT_EQ(sound.result, "ok");
            EXPECT_EQ(sound.tree, b.dataset());
            const Outcome bad = restore(b.loaded_with(damaged), dir / "bad");
            EXPECT_EQ(bad.result, failure);
            EXPECT_FALSE(bad.folder_exists);
        }
    }
}

// Extracting a file whose digest fails, to a path and to "-", prints nothing, leaves nothing at
// the path and no temporary anywhere below the output folder.
void expect_bad_file_refused(const fs::path& archive, const std::string& path, const fs::path& out) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(failure_of([&] { extract_file_command(archive, path, out / "bad/b.bin"); }),
              std::string(MSG_FILE_SHA_MISMATCH) + path);
    EXPECT_EQ(failure_of([&] { extract_file_command(archive, path, "-"); }), std::string(MSG_FILE_SHA_MISMATCH) + path);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(out / "bad/b.bin"));
    for (const auto& entry : fs::recursive_directory_iterator(out))
        EXPECT_EQ(entry.path().filename().string().find(".vurn-"), std::string::npos) << entry.path();
}

TEST(RestorePipeline, PiecewiseAndWholeStreamRoadsAgree) {
    struct Damage {
        const char* label;
        void (*apply)(Json&);
    };
    const Damage damages[] = {
        {"sound", [](Json&) {}},
        {"stream digest", [](Json& d) { stream_at(d, 0)["decoded_sha256"] = sha256_hex_string("x"); }},
        {"file digest", [](Json& d) { file_at(d, 1)["file_sha256"] = sha256_hex_string("x"); }},
        {"slice past the end", [](Json& d) { file_at(d, 3)["bundle_size"] = 5001; }},
        {"slice offset past the end", [](Json& d) { file_at(d, 2)["bundle_offset"] = 900000; }},
        {"no original size", [](Json& d) { file_at(d, 1).erase("original_file_size"); }},
        {"original size cuts", [](Json& d) { file_at(d, 4)["original_file_size"] = 100; }},
        {"no bundle size", [](Json& d) { file_at(d, 0).erase("bundle_size"); }},
        {"dataset digest", [](Json& d) { json_as_object(d)["sha256_original"] = sha256_hex_string("x"); }},
        {"declared size too small", [](Json& d) { stream_at(d, 0)["uncompressed_logical_byte_count"] = 1000; }},
    };
    for (const std::string method : {"STORE", "RLE", "RANGE0", "LZ_RANGE"}) {
        const ArchiveBuilder b = members_archive(method);
        for (const Damage& damage : damages) {
            SCOPED_TRACE(method + ": " + damage.label);
            Json doc = b.manifest();
            damage.apply(doc);
            const LoadedArchive archive = b.loaded_with(doc);
            const ScratchDir dir;
            const Outcome whole = restore(archive, dir / "whole");
            Outcome pieces;
            {
                const LimitScope limit(0);
                pieces = restore(archive, dir / "pieces");
            }
            EXPECT_EQ(pieces.result, whole.result);
            EXPECT_EQ(pieces.tree, whole.tree);
            EXPECT_EQ(pieces.folder_exists, whole.folder_exists);
            if (std::string(damage.label) == "sound") {
                EXPECT_EQ(pieces.tree, b.dataset());
            }
            if (whole.result != "ok") {
                EXPECT_FALSE(pieces.folder_exists);
            }
        }
    }
}

// extract-file of a member decoded in pieces: to a file, into a folder and to standard output,
// with the same bytes and report as the whole-stream road; a damaged file leaves nothing.
TEST(RestorePipeline, ExtractFileInPiecesMatchesTheWholeRoad) {
    const ScratchDir dir;
    const ArchiveBuilder b = members_archive("LZ_RANGE");
    b.write(dir / "x.vurn");
    Json doc = b.manifest();
    file_at(doc, 1)["file_sha256"] = sha256_hex_string("x");
    b.write_with(dir / "bad.vurn", doc);
    for (const bool in_pieces : {false, true}) {
        SCOPED_TRACE(in_pieces ? "pieces" : "whole");
        const LimitScope limit(in_pieces ? 0 : std::uint64_t{32} << 20);
        const fs::path out = dir / (in_pieces ? "p" : "w");
        fs::create_directories(out / "folder");
        ::testing::internal::CaptureStdout();
        extract_file_command(dir / "x.vurn", "d/b.bin", out / "new/b.bin");
        const std::string report = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(report, "extract_file_ok=true\npath=d/b.bin\noutput=" + (out / "new/b.bin").generic_string() +
                              "\nsha256=" + sha256_hex_bytes(b.dataset().at("d/b.bin")) + "\n");
        EXPECT_EQ(read_file_bytes(out / "new/b.bin"), b.dataset().at("d/b.bin"));
        ::testing::internal::CaptureStdout();
        extract_file_command(dir / "x.vurn", "whole.bin", out / "folder");
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(read_file_bytes(out / "folder/whole.bin"), b.dataset().at("whole.bin"));
        ::testing::internal::CaptureStdout();
        extract_file_command(dir / "x.vurn", "z.txt", "-");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), testing::text_of(b.dataset().at("z.txt")));
        expect_bad_file_refused(dir / "bad.vurn", "d/b.bin", out);
    }
}

// Regression: an output named through one of the process's own descriptors (/proc/self/fd/N, as
// /dev/stdout leads to) was taken for a link whose text ("pipe:[N]") is a path, and refused; one
// holding a file was replaced at the file's name. Whole or in pieces, the member now goes through
// the descriptor: into a pipe, or onto a file where the descriptor writes (after what an append
// descriptor already holds), only once its digest has passed, with the report as for any file.
TEST(RestorePipeline, ExtractFileThroughAnOwnDescriptorWritesWhatItHolds) {
    const ScratchDir dir;
    const ArchiveBuilder b = members_archive("LZ_RANGE");
    b.write(dir / "x.vurn");
    Json doc = b.manifest();
    file_at(doc, 1)["file_sha256"] = sha256_hex_string("x");
    b.write_with(dir / "bad.vurn", doc);
    const std::string whole = testing::text_of(b.dataset().at("whole.bin"));
    ASSERT_LT(whole.size(), 60000u);  // held by the pipe alone
    for (const bool in_pieces : {false, true}) {
        SCOPED_TRACE(in_pieces ? "pieces" : "whole");
        const LimitScope limit(in_pieces ? 0 : std::uint64_t{32} << 20);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        UniqueFd reader(ends[0]);
        UniqueFd writer(ends[1]);
        const std::string to_pipe = "/proc/self/fd/" + std::to_string(writer.get());
        ::testing::internal::CaptureStdout();
        extract_file_command(dir / "x.vurn", "whole.bin", to_pipe);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "extract_file_ok=true\npath=whole.bin\noutput=" + to_pipe + "\nsha256=" + sha256_hex_string(whole) +
                      "\n");
        writer.reset();
        std::string piped;
        char buffer[4096];
        for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) piped.append(buffer, static_cast<std::size_t>(n));
        EXPECT_EQ(piped, whole);

        const fs::path log = dir / (in_pieces ? "p.log" : "w.log");
        write_file_from_string(log, "old\n");
        UniqueFd appending(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        const std::string to_file = "/proc/self/fd/" + std::to_string(appending.get());
        struct stat before {};
        ASSERT_EQ(::stat(log.c_str(), &before), 0);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(failure_of([&] { extract_file_command(dir / "bad.vurn", "d/b.bin", to_file); }),
                  std::string(MSG_FILE_SHA_MISMATCH) + "d/b.bin");
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::read_text(log), "old\n");
        ::testing::internal::CaptureStdout();
        extract_file_command(dir / "x.vurn", "d/b.bin", to_file);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::read_text(log), "old\n" + testing::text_of(b.dataset().at("d/b.bin")));
        struct stat after {};
        ASSERT_EQ(::stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);  // written into, never replaced
    }
}

// Many streams with failures in two of them: whichever worker meets its failure first, the
// restore reports the first in manifest order; a sound archive restores the same with 1 or 8.
TEST(RestorePipeline, WorkerCountNeverChangesTheOutcome) {
    ArchiveBuilder b;
    for (int s = 0; s < 24; ++s) {
        std::vector<std::pair<std::string, Bytes>> members;
        for (int f = 0; f < 5; ++f)
            members.push_back({"s" + std::to_string(s) + "/f" + std::to_string(f),
                               testing::sample_bytes(static_cast<std::size_t>(3000 + 977 * f + 31 * s),
                                                     static_cast<unsigned>(s + f))});
        b.add_bundle(members, s % 2 ? "LZ_RANGE" : "STORE");
    }
    Json damaged = b.manifest();
    file_at(damaged, 97)["file_sha256"] = sha256_hex_string("late");
    stream_at(damaged, 9)["decoded_sha256"] = sha256_hex_string("early");
    expect_both_roads_on_worker_counts(b, damaged, {1u, 8u}, std::string(MSG_STREAM_SHA_MISMATCH) + "9");
}

// A stream of many members, some of them across the pieces a large stream is decoded in, with
// the members of each piece hashed and written by several workers: every file is whole and
// exact, and a bad digest of a member crossing a piece boundary is still the one reported.
TEST(RestorePipeline, ManyMembersAcrossPiecesRestoreExactlyOnEveryWorkerCount) {
    ArchiveBuilder b;
    std::vector<std::pair<std::string, Bytes>> members;
    std::size_t total = 0;
    for (int f = 0; f < 48; ++f) {
        const auto size = static_cast<std::size_t>(20000 + 7919 * (f % 13) + (f == 17 ? 600000 : 0));
        members.push_back({"m/" + std::to_string(f % 5) + "/f" + std::to_string(f),
                           testing::sample_bytes(size, static_cast<unsigned>(f))});
        total += size;
    }
    ASSERT_GT(total, std::size_t{2} << 20);  // more than two pieces
    b.add_bundle(members, "LZ_RANGE");
    Json damaged = b.manifest();
    file_at(damaged, 17)["file_sha256"] = sha256_hex_string("bad");
    expect_both_roads_on_worker_counts(b, damaged, {1u, 3u, 8u}, std::string(MSG_FILE_SHA_MISMATCH) + "m/2/f17");
}

// A stream of many small files decoded in pieces closes each file with its last byte: under an
// open-file limit far below the file count it restores whole, and a bad digest found after the
// stream has ended still leaves nothing behind.
TEST(RestorePipeline, AStreamOfManyFilesInPiecesHoldsFewDescriptors) {
    ArchiveBuilder b;
    std::vector<std::pair<std::string, Bytes>> members;
    for (int f = 0; f < 600; ++f)
        members.push_back({"many/f" + std::to_string(f), testing::sample_bytes(1500 + 37 * (f % 11), static_cast<unsigned>(f))});
    b.add_bundle(members, "LZ_RANGE");
    Json damaged = b.manifest();
    file_at(damaged, 599)["file_sha256"] = sha256_hex_string("bad");
    const std::size_t open_now = open_descriptors();
    const ScratchDir dir;
    const LimitScope limit(0);
    const ScopedWorkerLimit scope(4);
    Outcome sound;
    Outcome bad;
    {
        const DescriptorLimit fds(open_now + 200);
        ASSERT_TRUE(fds.lowered());
        sound = restore(b.loaded(), dir / "sound");
        bad = restore(b.loaded_with(damaged), dir / "bad");
    }
    ASSERT_EQ(sound.result, "ok");
    EXPECT_EQ(sound.tree, b.dataset());
    EXPECT_EQ(bad.result, std::string(MSG_FILE_SHA_MISMATCH) + "many/f599");
    EXPECT_FALSE(bad.folder_exists);
}

// Regression: a restore kept a handle open for every folder it wrote into, so a tree of 1,100
// folders failed under the usual limit of 1,024 descriptors. Now it restores under 256 with one
// worker and many, into a new folder and again over the folders it made (the files then wait in
// the staging folder and are put in place one by one).
TEST(RestorePipeline, AThousandFoldersRestoreUnderALimitOf256Descriptors) {
    ArchiveBuilder b;
    std::vector<std::pair<std::string, Bytes>> members;
    for (int f = 0; f < 1100; ++f)
        members.push_back({"t/" + std::to_string(f % 10) + "/d" + std::to_string(f) + "/file",
                           testing::sample_bytes(200 + static_cast<std::size_t>(f % 13), static_cast<unsigned>(f))});
    b.add_bundle(members, "LZ_RANGE");
    b.add_chunked_file("t/5/d5/chunked.bin", testing::sample_bytes(9000, 9), {b.add_chunk("STORE", testing::sample_bytes(9000, 9))});
    ASSERT_LT(open_descriptors(), std::size_t{40});
    const LoadedArchive archive = b.loaded();
    // Removing a thousand folders is slow on some disks: two trees, each restored twice.
    struct Case {
        unsigned threads;
        bool in_pieces;
        const char* folder;
    };
    const Case cases[] = {{1, false, "a"}, {64, true, "b"}, {8, true, "a"}, {64, false, "b"}};
    const ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + (c.in_pieces ? " threads, pieces, " : " threads, whole, ") + c.folder);
        const LimitScope limit(c.in_pieces ? 0 : std::uint64_t{32} << 20);
        const ScopedWorkerLimit scope(c.threads);
        Outcome outcome;
        {
            const DescriptorLimit fds(256);
            ASSERT_TRUE(fds.lowered());
            outcome = restore(archive, dir / c.folder);
        }
        EXPECT_EQ(outcome.result, "ok");
        EXPECT_EQ(outcome.tree, b.dataset());
    }
}

// Chunked files are written a chunk at a time and each chunk leaves the cache after its last
// use: chunks shared by several files, repeated inside one, and delta bases read after their own
// files still restore exactly; a bad digest still leaves nothing.
TEST(RestorePipeline, ChunkedFilesSharingChunksAndBasesRestoreExactly) {
    ArchiveBuilder b;
    const Bytes first = testing::sample_bytes(6000, 1);
    const Bytes second = testing::xorshift_bytes(5000);
    Bytes near_first = first;
    near_first[100] ^= 0x5a;
    const std::uint64_t c0 = b.add_chunk("LZ_RANGE", first);
    const std::uint64_t c1 = b.add_chunk("STORE", second);
    const std::uint64_t d = b.add_delta_chunk(c0, first, near_first);
    auto joined = [](std::initializer_list<const Bytes*> parts) {
        Bytes out;
        for (const Bytes* part : parts) out.insert(out.end(), part->begin(), part->end());
        return out;
    };
    b.add_chunked_file("a.bin", joined({&first, &second}), {c0, c1});
    b.add_chunked_file("b.bin", joined({&second, &first, &second}), {c1, c0, c1});
    b.add_chunked_file("c.bin", near_first, {d});
    b.add_chunked_file("d.bin", joined({&first, &near_first}), {c0, d});
    b.add_chunked_file("e.bin", joined({&second, &first, &near_first}), {c1, c0, d});
    for (const unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        const ScopedWorkerLimit scope(threads);
        const ScratchDir dir;
        const Outcome sound = restore(b.loaded(), dir / "sound");
        EXPECT_EQ(sound.result, "ok");
        EXPECT_EQ(sound.tree, b.dataset());
        Json damaged = b.manifest();
        file_at(damaged, 3)["file_sha256"] = sha256_hex_string("late");
        const Outcome bad = restore(b.loaded_with(damaged), dir / "bad");
        EXPECT_EQ(bad.result, std::string(MSG_FILE_SHA_MISMATCH) + "d.bin");
        EXPECT_FALSE(bad.folder_exists);
    }
    // One chunked file alone, whole and a chunk at a time, to a path, a folder and standard output.
    const ScratchDir dir;
    b.write(dir / "x.vurn");
    Json damaged = b.manifest();
    file_at(damaged, 1)["file_sha256"] = sha256_hex_string("x");
    b.write_with(dir / "bad.vurn", damaged);
    for (const bool in_pieces : {false, true}) {
        SCOPED_TRACE(in_pieces ? "pieces" : "whole");
        const LimitScope limit(in_pieces ? 0 : std::uint64_t{32} << 20);
        const fs::path out = dir / (in_pieces ? "p" : "w");
        fs::create_directories(out / "folder");
        ::testing::internal::CaptureStdout();
        extract_file_command(dir / "x.vurn", "b.bin", out / "new/b.bin");
        extract_file_command(dir / "x.vurn", "e.bin", out / "folder");
        const std::string reports = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(reports, "extract_file_ok=true\npath=b.bin\noutput=" + (out / "new/b.bin").generic_string() +
                               "\nsha256=" + sha256_hex_bytes(b.dataset().at("b.bin")) +
                               "\nextract_file_ok=true\npath=e.bin\noutput=" + (out / "folder/e.bin").generic_string() +
                               "\nsha256=" + sha256_hex_bytes(b.dataset().at("e.bin")) + "\n");
        EXPECT_EQ(read_file_bytes(out / "new/b.bin"), b.dataset().at("b.bin"));
        EXPECT_EQ(read_file_bytes(out / "folder/e.bin"), b.dataset().at("e.bin"));
        ::testing::internal::CaptureStdout();
        extract_file_command(dir / "x.vurn", "d.bin", "-");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), testing::text_of(b.dataset().at("d.bin")));
        expect_bad_file_refused(dir / "bad.vurn", "b.bin", out);
    }
}

}  // namespace
}  // namespace vurn
