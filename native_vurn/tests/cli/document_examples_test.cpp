// The example commands of the project's documents, run as a reader would type them. A command is
// a line of a code block (indented by four spaces or fenced with ```), or an inline code span,
// whose first word names the program: "vurn-native", "./vurn-native",
// "native_vurn/build_avx2/vurn-native" or "$vurn"; a code line that pipes into the program
// ("echo ... | vurn-native ...") is one too, run whole by a shell. A "\" at the end of a line
// continues it, and " #" starts a comment. A command that holds a placeholder ("<...>", "[...]",
// "|", "...", a "$variable") is a synopsis: each option it names must be one the program knows.
// Every other command is run with the built program, in the document's order, in a fresh folder
// that looks like a fresh clone's top (the documents, the golden fixture, its frozen plan, the
// reference decoder) and, for the documents that name them, holds the small project and the
// release folder's sample; it must succeed. The README's everyday blocks also run whole, in a
// shell, from a folder that holds only what a fresh clone holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../test_support.hpp"
#include "platform/file_io.hpp"

namespace vurn::document_examples {
namespace {

namespace fs = std::filesystem;

const fs::path REPOSITORY_TOP = fs::path(VURN_SOURCE_DIR).parent_path();

// Every document a reader is pointed at; docs/ is listed whole, so a new document there is
// covered without a change here. `holds_examples` says the document must yield a command to run;
// `fresh_clone` that its commands run from a folder holding only what a fresh clone holds (the
// others may name the small project, or the sample of a release folder).
struct Document {
    std::string path;  // relative to the repository top
    bool holds_examples;
    bool fresh_clone = false;
};

void PrintTo(const Document& document, std::ostream* out) { *out << document.path; }

std::vector<Document> documents() {
    std::vector<Document> list = {
        {"README.md", true, true},
        {"native_vurn/README_NATIVE_VURN.md", true},
        {"native_vurn/doc/format.md", false},
        {"native_vurn/fuzz/README.md", false},
        {"native_vurn/tests/golden/README.md", false},
    };
    std::vector<std::string> docs;
    for (const auto& entry : fs::directory_iterator(REPOSITORY_TOP / "docs"))
        if (entry.path().extension() == ".md") docs.push_back("docs/" + entry.path().filename().string());
    std::sort(docs.begin(), docs.end());
    for (const std::string& doc : docs)
        list.push_back({doc, doc == "docs/VURN_QUICKSTART.md" || doc == "docs/VURN_VERIFY_MODES.md",
                        doc == "docs/VURN_VERIFY_MODES.md"});
    return list;
}

struct Command {
    int line = 0;  // where it begins in its document
    std::string text;
    bool synopsis = false;
    bool pipeline = false;  // the program reads what the commands before a "|" write
};

// A line of a code block as a reader copies it (continued lines joined, the comment kept), with
// the block it belongs to; inline code spans of prose take block -1.
struct CodeLine {
    int line = 0;
    std::string text;
    int block = -1;
};

constexpr std::string_view PROGRAM_WORDS[] = {"vurn-native", "./vurn-native", "native_vurn/build_avx2/vurn-native",
                                              "$vurn"};

std::string_view first_word(std::string_view text) { return text.substr(0, text.find(' ')); }

// A command is the program word and at least one more; the word alone names the program.
bool names_program(std::string_view text) {
    if (text.find(' ') == std::string_view::npos) return false;
    const std::string_view word = first_word(text);
    return std::find(std::begin(PROGRAM_WORDS), std::end(PROGRAM_WORDS), word) != std::end(PROGRAM_WORDS);
}

std::string trim(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) return {};
    const std::size_t end = text.find_last_not_of(' ');
    return std::string(text.substr(begin, end - begin + 1));
}

// The text before a " #" that stands outside quotes.
std::string without_comment(const std::string& text) {
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '#' && i > 0 && text[i - 1] == ' ') {
            return trim(text.substr(0, i));
        }
    }
    return trim(text);
}

bool is_synopsis(std::string_view text) {
    // The program word itself may be "$vurn"; a "$" after it is a variable of the example.
    const std::string_view rest = text.substr(first_word(text).size());
    for (std::string_view mark : {"<", "[", "|", "...", "$"})
        if (rest.find(mark) != std::string_view::npos) return true;
    return false;
}

// Where the program's part of a pipeline begins ("echo x | vurn-native ..."), or npos.
std::size_t program_after_pipe(std::string_view text) {
    const std::size_t pipe = text.find(" | ");
    if (pipe == std::string_view::npos || !names_program(text.substr(pipe + 3))) return std::string_view::npos;
    return pipe + 3;
}

std::optional<Command> command_of(const CodeLine& code) {
    const std::string text = without_comment(code.text);
    if (names_program(text)) return Command{code.line, text, is_synopsis(text), false};
    // Only a code line is a pipeline; prose may quote a "|" between words of its own.
    const std::size_t program = code.block < 0 ? std::string::npos : program_after_pipe(text);
    if (program == std::string::npos) return std::nullopt;
    return Command{code.line, text, is_synopsis(text.substr(program)), true};
}

// Every code line of a document and every inline code span that names the program, in the order
// they appear.
std::vector<CodeLine> code_lines(const std::string& document) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= document.size();) {
        const std::size_t end = std::min(document.find('\n', at), document.size());
        lines.push_back(document.substr(at, end - at));
        at = end + 1;
    }
    std::vector<CodeLine> code;
    bool fenced = false;
    bool previous_blank_or_code = true;
    bool in_block = false;
    int blocks = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const bool fence = trim(line).rfind("```", 0) == 0;
        if (fence) {
            fenced = !fenced;
            in_block = false;
            continue;
        }
        const bool indented = line.rfind("    ", 0) == 0 && previous_blank_or_code;
        if (fenced || indented) {
            if (!in_block) ++blocks;
            in_block = true;
            std::string text = trim(line);
            const int start = static_cast<int>(i) + 1;
            // A continued line is joined with the ones after it before anything is judged.
            while (!text.empty() && text.back() == '\\' && i + 1 < lines.size()) {
                text.pop_back();
                text = trim(text) + " " + trim(lines[++i]);
            }
            code.push_back({start, text, blocks - 1});
            previous_blank_or_code = true;
            continue;
        }
        in_block = false;
        previous_blank_or_code = trim(line).empty();
        // Inline code spans of prose.
        for (std::size_t open = line.find('`'); open != std::string::npos;) {
            const std::size_t close = line.find('`', open + 1);
            if (close == std::string::npos) break;
            const std::string span = line.substr(open + 1, close - open - 1);
            if (names_program(span)) code.push_back({static_cast<int>(i) + 1, span, -1});
            open = line.find('`', close + 1);
        }
    }
    return code;
}

// The commands of a document, in the order they appear.
std::vector<Command> extract_commands(const std::string& document) {
    std::vector<Command> commands;
    for (const CodeLine& code : code_lines(document))
        if (std::optional<Command> command = command_of(code)) commands.push_back(*std::move(command));
    return commands;
}

// The words of a command as a shell would pass them: quotes group and are removed.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (const char c : text) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ' ') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

// The options a synopsis names: "--name" or "--name=value" words, cut at the first character
// that cannot belong to one ("--verify=safe|full" names "--verify=safe").
std::vector<std::string> options_named(const std::string& text) {
    std::vector<std::string> options;
    for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        if (at > 0 && text[at - 1] != ' ' && text[at - 1] != '[' && text[at - 1] != '|') continue;
        std::size_t end = at + 2;
        auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '='; };
        while (end < text.size() && allowed(text[end])) ++end;
        if (end > at + 2) options.push_back(text.substr(at, end - at));
        at = end - 2;
    }
    return options;
}

std::string document_text(const std::string& relative) {
    return testing::read_text(REPOSITORY_TOP / relative);
}

// A folder laid out like the top of a fresh clone, as far as the examples reach: the documents
// (copies, so an example that packs or edits them leaves the repository alone), the studies'
// inputs (linked; their default output folder real) and the AVX2 build's program where a build
// puts it (linked to the one under test).
void prepare_clone_folder(const fs::path& folder) {
    const fs::path experiments = folder / "experiments" / "06_vurn_archive";
    fs::create_directories(experiments / "raw");
    const fs::path source = REPOSITORY_TOP / "experiments" / "06_vurn_archive";
    fs::create_directory_symlink(source / "fixture", experiments / "fixture");
    fs::create_symlink(source / "vurn_qdx_p0_p1.py", experiments / "vurn_qdx_p0_p1.py");
    fs::create_symlink(source / "raw" / "support_cut_plan.json", experiments / "raw" / "support_cut_plan.json");
    fs::copy_file(REPOSITORY_TOP / "README.md", folder / "README.md");
    fs::copy(REPOSITORY_TOP / "docs", folder / "docs", fs::copy_options::recursive);
    fs::create_directories(folder / "native_vurn" / "build_avx2");
    fs::create_symlink(fs::absolute(VURN_NATIVE_PATH), folder / "native_vurn" / "build_avx2" / "vurn-native");
}

// A fresh clone's top that also holds the small project, the release folder's sample and the
// update input the examples name.
void prepare_work_folder(const fs::path& folder) {
    prepare_clone_folder(folder);

    std::string log;
    for (int i = 0; i < 200; ++i) log += R"({"turn":)" + std::to_string(i) + R"(,"prompt":"explain the plan"})" "\n";
    const DatasetFiles project = {
        {"src/app.js", testing::bytes_of("export function greet(name){ return `hello ${name}`; }\n"
                                         "console.log(greet('vurn'));\n")},
        {"src/style.css", testing::bytes_of("body{font-family:system-ui;margin:2rem}\n")},
        {"docs/README.md", testing::bytes_of("# VURN sample\n\nA tiny project.\n")},
        {"docs/old.txt", testing::bytes_of("an old note\n")},
        {"config/app.json", testing::bytes_of(R"({"name":"vurn-sample","verify":"safe"})" "\n")},
        {"prompts/prompt_log.jsonl", testing::bytes_of(log)},
        {"media/pixel.jpg", testing::xorshift_bytes(2048)},
    };
    testing::write_tree(folder / "project", project);
    testing::write_tree(folder / "sample" / "project", project);
    write_file_from_string(folder / "updates.json",
                           R"({"updates":[{"path":"docs/added.txt","data_base64":"YWRkZWQK"}]})" "\n");
}

std::string describe(const std::string& document, const Command& command) {
    return document + ":" + std::to_string(command.line) + ": " + command.text;
}

TEST(DocumentExamples, CommandsAreFoundAsAReaderSeesThem) {
    const std::string text =
        "Run it:\n"
        "\n"
        "    vurn-native --pack-folder project --archive p.vurn   # packs\n"
        "    echo '{\"a\":1}' | ./vurn-native --update-files p.vurn --input -\n"
        "    echo x | grep x\n"
        "    $vurn --run-ci-full --input $fixture \\\n"
        "          --output <dir>\n"
        "    scripts/run.sh\n"
        "    vurn=native_vurn/build_avx2/vurn-native\n"
        "\n"
        "- a list item whose text goes on\n"
        "    vurn-native --not-code-but-a-continued-item\n"
        "\n"
        "```sh\n"
        "./vurn-native --inspect p.vurn --why 'src/my app.js'\n"
        "```\n"
        "Prose on `vurn-native` with `vurn-native --version`, `vurn-native --list <file.vurn>` and `--families`.\n"
        "Prose quoting `a | vurn-native --list x` is no pipeline.\n";
    const std::vector<Command> commands = extract_commands(text);
    struct Expected {
        int line;
        std::string text;
        bool synopsis;
        bool pipeline;
    };
    const std::vector<Expected> expected = {
        {3, "vurn-native --pack-folder project --archive p.vurn", false, false},
        {4, R"(echo '{"a":1}' | ./vurn-native --update-files p.vurn --input -)", false, true},
        {6, "$vurn --run-ci-full --input $fixture --output <dir>", true, false},
        {15, "./vurn-native --inspect p.vurn --why 'src/my app.js'", false, false},
        {17, "vurn-native --version", false, false},
        {17, "vurn-native --list <file.vurn>", true, false},
    };
    ASSERT_EQ(commands.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(commands[i].line, expected[i].line) << i;
        EXPECT_EQ(commands[i].text, expected[i].text) << i;
        EXPECT_EQ(commands[i].synopsis, expected[i].synopsis) << i;
        EXPECT_EQ(commands[i].pipeline, expected[i].pipeline) << i;
    }
    EXPECT_EQ(split_words(commands[3].text),
              (std::vector<std::string>{"./vurn-native", "--inspect", "p.vurn", "--why", "src/my app.js"}));
    EXPECT_EQ(options_named("vurn-native --verify <f> [--verify=safe|full] [--families | --why <path>]"),
              (std::vector<std::string>{"--verify", "--verify=safe", "--families", "--why"}));
}

class DocumentExamplesOf : public ::testing::TestWithParam<Document> {};

TEST_P(DocumentExamplesOf, RunAsWritten) {
    const Document& document = GetParam();
    const std::vector<Command> commands = extract_commands(document_text(document.path));
    const bool any_runnable =
        std::any_of(commands.begin(), commands.end(), [](const Command& command) { return !command.synopsis; });
    if (document.holds_examples) {
        EXPECT_TRUE(any_runnable) << document.path << " shows no command to run";
    }

    const testing::ScratchDir scratch;
    const fs::path work = scratch / "top";
    if (document.fresh_clone)
        prepare_clone_folder(work);
    else
        prepare_work_folder(work);
    for (const Command& command : commands) {
        if (command.synopsis) continue;
        SCOPED_TRACE(describe(document.path, command));
        testing::ProgramRun run;
        if (command.pipeline) {
            // The built program stands in for the program word after the "|".
            const std::size_t program = program_after_pipe(command.text);
            const std::string rest = command.text.substr(program + first_word(command.text.substr(program)).size());
            const std::string script = command.text.substr(0, program) + "'" + fs::absolute(VURN_NATIVE_PATH).string() +
                                       "'" + rest;
            run = testing::run_process("/bin/sh", {"-c", script}, work);
        } else {
            std::vector<std::string> words = split_words(command.text);
            words.erase(words.begin());  // the program word: the built program stands in for it
            run = testing::run_process(VURN_NATIVE_PATH, words, work);
        }
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err.find("error="), std::string::npos) << run.err;
    }
}

TEST_P(DocumentExamplesOf, SynopsesNameOnlyKnownOptions) {
    const Document& document = GetParam();
    std::set<std::string> checked;
    const testing::ScratchDir scratch;
    for (const Command& command : extract_commands(document_text(document.path))) {
        if (!command.synopsis) continue;
        for (const std::string& option : options_named(command.text)) {
            if (!checked.insert(option).second) continue;
            SCOPED_TRACE(describe(document.path, command) + " (" + option + ")");
            // With a word after it, an option that takes a value takes the word and one that
            // takes none leaves it to be refused as unknown; either way the option itself is
            // read, and only an option the program does not know is named in the refusal.
            const testing::ProgramRun run = testing::run_process(VURN_NATIVE_PATH, {option, "x"}, scratch.path());
            EXPECT_EQ(run.err.find("unknown argument: " + option + "\n"), std::string::npos) << run.err;
        }
    }
}

// The README's everyday commands name the program as `vurn-native`, which a build puts on no
// PATH; the everyday block's own `export PATH=...` line must make them, and the blocks after it
// that call the program by that name (the edits, the update list), run as a reader types them:
// in one shell, from the top of a fresh clone, which holds no project of its own.
TEST(DocumentExamples, TheReadmeEverydayBlocksRunFromAFreshClone) {
    const std::vector<CodeLine> code = code_lines(document_text("README.md"));
    const auto bare_program = [](const std::string& text) {
        const std::size_t program = program_after_pipe(text);
        return first_word(program == std::string::npos ? text : text.substr(program)) == "vurn-native";
    };
    std::vector<std::string> script_lines;
    int first_block = -1;
    std::set<int> blocks;
    for (const CodeLine& line : code) {
        if (line.block < 0) continue;
        if (first_block < 0 && line.text.rfind("export PATH=", 0) == 0) first_block = line.block;
        if (first_block >= 0 && bare_program(line.text)) blocks.insert(line.block);
    }
    ASSERT_GE(first_block, 0) << "README.md has no code block that starts with an export PATH line";
    for (const CodeLine& line : code)
        if (line.block == first_block || blocks.count(line.block) != 0) script_lines.push_back(line.text);
    ASSERT_GE(script_lines.size(), 2u);

    const testing::ScratchDir scratch;
    const fs::path clone = scratch / "clone";
    prepare_clone_folder(clone);
    const std::vector<std::pair<std::string, std::string>> bare_path = {{"PATH", "/usr/bin:/bin"}};
    std::string script = "set -e\n";
    for (const std::string& line : script_lines) script += line + "\n";
    write_file_from_string(scratch / "everyday.sh", script);
    const testing::ProgramRun run = testing::run_process("/bin/bash", {(scratch / "everyday.sh").string()}, clone,
                                                         "/dev/null", bare_path);
    EXPECT_EQ(run.exit_code, 0) << script << run.err;
    for (const char* report : {"pack_folder_ok=true", "extract_ok=true", "update_files_ok=true"})
        EXPECT_NE(run.out.find(report), std::string::npos) << report << "\n" << run.out;

    // Without the line the same shell finds no program: the line is what makes them run.
    write_file_from_string(scratch / "without_path.sh", "set -e\n" + script_lines[1] + "\n");
    const testing::ProgramRun without = testing::run_process("/bin/bash", {(scratch / "without_path.sh").string()},
                                                             clone, "/dev/null", bare_path);
    EXPECT_EQ(without.exit_code, 127) << without.err;
}

std::string parameter_name(const ::testing::TestParamInfo<Document>& info) {
    std::string name = info.param.path;
    for (char& c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryDocument, DocumentExamplesOf, ::testing::ValuesIn(documents()), parameter_name);

}  // namespace
}  // namespace vurn::document_examples
