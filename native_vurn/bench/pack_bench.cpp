// Whole-pack driver for scripts/bench_pack.sh: packs one folder with a pack-folder profile, as the
// pack-folder command would, and prints the result as key=value lines. Timed from outside with
// /usr/bin/time -v, so the figures include start-up, the folder walk and the archive write.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/container.hpp"
#include "format/timing.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"

// Packs argv[1] into argv[2], optionally decodes the archive it has just written, and prints its
// key=value lines only after both steps have succeeded. The pack fills a result and a timing
// record, and the report draws on both. The exit code tells a calling script what happened: 0 for
// success, 1 for missing arguments, 2 for a digest mismatch and 5 for an exception from the pack
// or the check.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: pack_bench <folder> <archive> [profile] [--verify-no-write]\n");
        return 1;
    }
    // The third argument counts as a profile only if it does not start with "--", so "pack_bench
    // in out --verify-no-write" still packs with auto-mixed.
    const std::string profile = argc > 3 && std::strncmp(argv[3], "--", 2) != 0 ? argv[3] : "auto-mixed";
    bool verify_no_write = false;
    // Starts at 3 because the flag may stand in the profile's place or after it.
    for (int i = 3; i < argc; ++i) verify_no_write = verify_no_write || std::strcmp(argv[i], "--verify-no-write") == 0;
    try {
        vurn::PackTiming timing;
        const vurn::PackResult result =
            vurn::pack_p7b_archive_scheduled(argv[1], std::filesystem::path(argv[2]),
                                             vurn::make_pack_folder_options(profile), "original", false, &timing);
        // Stays 0 without the flag, so verify_no_write_ms is printed either way and the set of
        // fixed keys does not change.
        double verify_ms = 0;
        if (verify_no_write) {
            // What the pack-folder command does after a pack in its default verify mode.
            const auto start = vurn::MonotonicClock::now();
            const vurn::LoadedArchive archive = vurn::read_archive(argv[2]);
            const vurn::ArchiveIndex index = vurn::build_archive_index(archive);
            const std::string digest =
                vurn::decode_archive_files(archive, index, std::string(argv[2]) + ".nowrite", false);
            // Taken before the digests are compared: the figure covers reading the archive,
            // indexing it and decoding its files.
            verify_ms = vurn::elapsed_ms(start);
            if (digest != result.decoded_sha256) {
                std::fprintf(stderr, "error=no-write verification failed\n");
                return 2;
            }
        }
        // The values must keep the order of the keys in the format string, and the casts give %llu
        // the exact type it needs.
        std::printf("profile=%s\ninput_bytes=%llu\nfile_count=%llu\narchive_bytes=%llu\npayload_bytes=%llu\n"
                    "manifest_bytes=%llu\nbundle_count=%llu\nbundle_file_count=%llu\npack_ms=%.3f\n"
                    "scan_ms=%.3f\npayload_encode_ms=%.3f\nhash_ms=%.3f\nfamily_assignment_ms=%.3f\nmanifest_write_ms=%.3f\n"
                    "archive_write_ms=%.3f\nchecksum_ms=%.3f\n"
                    "verify_no_write_ms=%.3f\npeak_memory_mb=%.3f\n",
                    profile.c_str(), static_cast<unsigned long long>(result.input_bytes),
                    static_cast<unsigned long long>(result.file_count),
                    static_cast<unsigned long long>(result.archive_bytes),
                    static_cast<unsigned long long>(result.payload_bytes),
                    static_cast<unsigned long long>(result.manifest_bytes),
                    static_cast<unsigned long long>(result.bundle_count),
                    static_cast<unsigned long long>(result.bundle_file_count), result.pack_ms,
                    timing.scan_ms, timing.payload_encode_ms, timing.hash_ms, timing.family_assignment_ms,
                    timing.manifest_write_ms, timing.archive_write_ms, timing.checksum_ms,
                    verify_ms, timing.peak_memory_mb);
        // The method name becomes part of the key, so a method m with a count of 3 prints
        // streams_m=3.
        for (const auto& [method, count] : result.method_counts) std::printf("streams_%s=%u\n", method.c_str(), count);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error=%s\n", error.what());
        return 5;
    }
    return 0;
}
