// Help and version texts of the command line. They are fixed texts; what each command
// does is decided by the dispatch in main, also where a line here reads otherwise.
#include "vurn/cli.hpp"

#include <cstdio>

#include "platform/build_profile.hpp"
#include "vurn/version.hpp"

namespace vurn {

// Writes the whole command list with one call: the adjacent literals are joined into a single
// string at compile time. Every literal must therefore end in its own \n, or the next command
// would run on in the same line. Nothing is generated from the dispatch, so an option added or
// renamed there shows up here only when this text is edited too.
void print_usage() {
    // fputs takes the text as it is, so a percent sign added to a line would print literally,
    // which printf would treat as a conversion. Unlike puts it appends no newline, so the last
    // literal carries one as well. The variant names in the --pack line repeat
    // VARIANT_CHECKPOINTED and VARIANT_GREEDY of vurn/manifest.hpp as plain text, so renaming a
    // constant there leaves this line unchanged.
    std::fputs(
        "vurn-native --version\n"
        "vurn-native --help | --help-verify | --help-examples\n"
        "vurn-native --inspect <file.vurn> [--families|--why <path>]\n"
        "vurn-native --list <file.vurn>\n"
        "vurn-native --verify <file.vurn> [--verify=safe|full]\n"
        "vurn-native --extract <file.vurn> --output <dir>\n"
        "vurn-native --extract-file <file.vurn> --path <path> --output <file_or_dir|->\n"
        "vurn-native --update-file <file.vurn> --path <path> --input <file_or_-> [--profile auto-mixed] [--verify=safe|full]\n"
        "vurn-native --update-files <file.vurn> --input <updates_json_or_-> [--profile auto-mixed] [--verify=safe|full]\n"
        "vurn-native --rename-file <file.vurn> --path <old_path> --to <new_path> [--profile auto-mixed] [--verify=safe|full]\n"
        "vurn-native --delete-file <file.vurn> --path <path> [--profile auto-mixed] [--verify=safe|full]\n"
        "vurn-native --inspect --archive <file.vurn>\n"
        "vurn-native --decode --archive <file.vurn> --output <dir> [--verify=off|checksums-only|safe|full-no-write|full]\n"
        "vurn-native --pack --input <dataset_dir> --archive <out.vurn> --variant checkpointed_qdx|greedy_event_local --schedule <name> --manifest-mode json|compact [--verify=off|checksums-only|safe|full-no-write|full]\n"
        "vurn-native --analyze-folder <dir> --plan-report <auto_mixed_plan.json> [--output <dir>]\n"
        "vurn-native --pack-folder <dir> --archive <out.vurn> [--profile auto-mixed|generic|small-files|p7b-solid|store] [--explain-plan] [--perf-report <perf.json>] [--verify=off|checksums-only|safe|full-no-write|full]\n"
        "verify modes: checksums-only=container/header/footer/manifest/payload checks; safe/full-no-write=decode plus path/offset/SHA validation without restored-tree writes; full=decode plus validation plus restored-tree writes.\n"
        "vurn-native --run-native-phases --input <dataset_dir> --output <dir>\n"
        "vurn-native --phase2b-schedule-qa --input <dataset_dir> --output <dir>\n"
        "vurn-native --phase2c-greedy --input <dataset_dir> --output <dir>\n"
        "vurn-native --phase2d-parity --input <dataset_dir> --output <dir>\n"
        "vurn-native --phase3a-avx2-probe --input <dataset_dir> --output <dir>\n"
        "vurn-native --phase3b-binary-manifest --input <dataset_dir> --output <dir>\n"
        "vurn-native --run-p4-native-selector --input <dataset_dir> --output <dir>\n"
        "vurn-native --run-golden-regression --input <dataset_dir> --output <dir>\n"
        "vurn-native --run-p5-p6-stress --output <dir>\n"
        "vurn-native --run-p6d-perf-clean --output <dir>\n"
        "vurn-native --run-p7a-baselines --output <dir>\n"
        "vurn-native --run-p6d-p7a --output <dir>\n"
        "vurn-native --run-p7b-small-files --output <dir>\n"
        "vurn-native --run-p7b-real --output <dir>\n"
        "vurn-native --run-p7b-solid --output <dir>\n"
        "vurn-native --run-p8a-solid-backend --input <dataset_dir> --output <dir>\n"
        "vurn-native --run-p9-auto-mixed --input <dataset_dir> --output <dir>\n"
        "vurn-native --run-p9c-inspect-extract --input <dataset_dir> --output <dir>\n"
        "vurn-native --run-p10-hardening --input <dataset_dir> --output <dir>\n"
        "vurn-native --run-p11-perf --input <dataset_dir> --output <dir>\n"
        "vurn-native --run-p12-decode-throughput --input <dataset_dir> --output <dir>\n"
        "vurn-native --run-p13-product-polish --input <dataset_dir> --output <dir>\n"
        "vurn-native --run-p14-release-candidate --input <dataset_dir> --output <dir>\n"
        "vurn-native --run-p14-release-package --output <dir>\n"
        "vurn-native --run-p15a-size-attribution --output <dir>\n"
        "vurn-native --run-p15b-real-beta-smoke --output <dir>\n"
        "vurn-native --run-p15r-refactor --output <dir>\n"
        "vurn-native --run-p16a-metadata-compaction --output <dir>\n"
        "vurn-native --run-p16b-payload-partition --output <dir>\n"
        "vurn-native --run-p16r2-refactor --output <dir>\n"
        "vurn-native --run-p17a-metadata-writer --output <dir>\n"
        "vurn-native --run-p17b-solid-ordering-diagnostics --output <dir>\n"
        "vurn-native --run-p17c-beta-experimental --output <dir>\n"
        "vurn-native --run-p17r-path-safety-refactor --output <dir>\n"
        "vurn-native --run-p18r-container-refactor --output <dir>\n"
        "vurn-native --run-p19r-index-inspect-refactor --output <dir>\n"
        "vurn-native --run-p20a-deep-metadata-attribution --output <dir>\n"
        "vurn-native --run-p20b-metadata-layout-simulator --output <dir>\n"
        "vurn-native --run-p20c-physical-writer-candidate --output <dir>\n"
        "vurn-native --run-p20d-experimental-beta --output <dir>\n"
        "vurn-native --run-p20r-refactor --output <dir>\n"
        "vurn-native --run-p22-payload-preconditioners --output <dir>\n"
        "vurn-native --pack-folder project --archive out.vurn --experimental-metadata-compaction\n"
        "vurn-native --pack-folder project --archive out.vurn --manifest-mode p9-v5-experimental\n"
        "vurn-native --run-ci-fast --input <dataset_dir> --output <dir>\n"
        "vurn-native --run-ci-full --input <dataset_dir> --output <dir>\n"
        "vurn-native --self-test\n"
        "vurn-native --hw-status\n",
        stdout);
}

// The examples read as one session: the first line packs the folder project into project.vurn, and
// the later ones inspect, extract from or change that same archive. The paths are samples, and
// nothing is opened or run here. In the --update-file example the lone "-" fills the place that
// print_usage shows as <file_or_->.
void print_help_examples() {
    std::fputs(
        "VURN common commands\n"
        "  vurn-native --pack-folder project --archive project.vurn\n"
        "  vurn-native --pack-folder project --archive project.vurn --verify=full\n"
        "  vurn-native --analyze-folder project --plan-report auto_mixed_plan.json\n"
        "  vurn-native --inspect project.vurn --families\n"
        "  vurn-native --inspect project.vurn --why src/app.js\n"
        "  vurn-native --list project.vurn\n"
        "  vurn-native --verify project.vurn --verify=safe\n"
        "  vurn-native --extract project.vurn --output restored\n"
        "  vurn-native --extract-file project.vurn --path src/app.js --output app.js\n"
        "  vurn-native --update-file project.vurn --path prompts/prompt_log.jsonl --input - --verify=safe\n"
        "  vurn-native --update-files project.vurn --input updates.json --verify=safe\n"
        "  vurn-native --rename-file project.vurn --path docs/old.txt --to docs/new.txt --verify=safe\n"
        "  vurn-native --delete-file project.vurn --path docs/old.txt --verify=safe\n",
        stdout);
}
// Prints in two steps: the mode descriptions as a fixed block, then the exit codes from the shared
// constant. That safe equals full-no-write is also stated in print_usage and print_version, each
// time as separate text, so a change to the alias has to be made in all three.
void print_help_verify() {
    std::fputs(
        "VURN verify modes\n"
        "  --verify=off             Write or operate without post-write verification. Benchmark only.\n"
        "  --verify=checksums-only  Check container header/footer plus manifest and payload checksums. No payload decode.\n"
        "  --verify=full-no-write   Decode payloads and validate path/offset/SHA without writing a restored tree.\n"
        "  --verify=safe            Alias for full-no-write; product default for --pack-folder.\n"
        "  --verify=full            Decode, validate, and write a restored tree. Heavy regression/integrity gate.\n"
        "\n",
        stdout);
    // Printed apart from the block above because the text comes from EXIT_CODES_TEXT, which
    // print_version uses too, so the two outputs cannot disagree. The empty line ending the block
    // sets this one off from the modes.
    std::printf("Exit codes: %s\n", EXIT_CODES_TEXT);
}

// Writes one key=value pair per line, a form that scripts can parse, so renaming a key can break
// whoever reads it.
void print_version() {
    std::printf("vurn_native_version=%s\n", VERSION_TEXT);
    // The number is written out here and not taken from CONTAINER_HEADER_VERSION in
    // vurn/manifest.hpp, which is also 1; a new header version has to be entered in both places.
    std::printf("container_header_version=1\n");
    // This key and manifest_readers print the same constant, so both always show the same
    // semicolon-separated list.
    std::printf("manifest_support_versions=%s\n", MANIFEST_SUPPORT_VERSIONS);
    std::printf("manifest_readers=%s\n", MANIFEST_SUPPORT_VERSIONS);
    std::printf("default_profile=auto-mixed\n");
    // Read with the next line, this resolves the default: --pack-folder verifies with safe, and
    // safe stands for full-no-write.
    std::printf("pack_folder_default_verify=safe\n");
    std::printf("safe_verify_alias=full-no-write\n");
    // The value itself contains "=" signs, as in 0=OK;1=user_input, so a parser must split the
    // line at the first "=" only, then the rest at ";".
    std::printf("exit_codes=%s\n", EXIT_CODES_TEXT);
    // The %s here and in the next line needs a null-terminated char pointer; if either helper were
    // changed to return a std::string or std::string_view, its result could not be passed to
    // printf directly.
    std::printf("build_profile=%s\n", build_profile_name());
    std::printf("avx2_build=%s\n", avx2_build_text());
}

}  // namespace vurn
