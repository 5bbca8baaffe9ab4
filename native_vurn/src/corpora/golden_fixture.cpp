// The golden fixture's layout. Each kind of content is there to land its chunks on one payload
// method of the checkpointed plan and to keep the similarity clusters to a known set:
//   data/blob_*.bin        random bytes, 2 whole chunks and a tail each: 12 chunks stored as is
//   data/counters_*.bin    32-bit little-endian counters, one chunk each: byte-shuffled deflate
//   data/symbols.bin       independent symbols of a skewed alphabet, 2 chunks: Huffman-only deflate
//   docs/notes*.txt        prose and a copy with a few byte edits per chunk: 8 two-member clusters
//                          whose copies pay as deltas against their medoids
//   logs/heartbeat*.log    one short phrase repeated per chunk, and an identical copy: 11 clusters
//                          of identical pairs that do not pay as deltas
//   the rest               prose, change notes, source code, a service log, a CSV table
// Sizes are chosen so that no two unrelated chunks of one family share both a size and enough
// equal bytes to cluster. Random draws use the engine's raw output (no library distributions,
// whose results differ between standard libraries), one seeded engine per piece of content.
#include "corpora/golden_fixture.hpp"

#include <algorithm>
#include <random>
#include <string_view>

#include "corpora/corpus_primitives.hpp"
#include "platform/file_io.hpp"

namespace vurn {
namespace {

constexpr std::uint64_t CHUNK = 4096;

class FixtureRandom {
public:
    explicit FixtureRandom(std::uint32_t seed) : engine_(seed) {}
    std::uint32_t next() { return static_cast<std::uint32_t>(engine_()); }
    // Slightly biased for bounds that do not divide 2^32; the fixture only needs determinism.
    std::uint32_t below(std::uint32_t bound) { return next() % bound; }
    // Small indexes far more often than large ones.
    std::uint32_t skewed_below(std::uint32_t bound) { return std::min(below(bound), below(bound)); }

private:
    std::mt19937 engine_;
};

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Appends zero-padded decimal of at least `width` digits.
void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
    std::string digits;
    append_decimal(digits, value);
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out += digits;
}

// ---- random blobs

Bytes random_blob(std::uint32_t index, std::uint32_t tail) {
    FixtureRandom body(1000 + index);
    FixtureRandom tail_draw(2000 + index);
    Bytes bytes;
    bytes.reserve(2 * CHUNK + tail);
    for (std::uint64_t i = 0; i < 2 * CHUNK; ++i) bytes.push_back(static_cast<std::uint8_t>(body.next()));
    Bytes tail_bytes;
    for (std::uint64_t i = 0; i < CHUNK - 1; ++i) tail_bytes.push_back(static_cast<std::uint8_t>(tail_draw.next()));
    bytes.insert(bytes.end(), tail_bytes.begin(), tail_bytes.begin() + std::min<std::uint32_t>(tail, CHUNK - 1));
    return bytes;
}

// ---- counters and symbols

Bytes counter_table(std::uint32_t index, std::uint64_t size) {
    FixtureRandom random(3000 + index);
    std::uint32_t value = random.next() >> 8;
    const std::uint32_t step = 1 + index % 4;
    Bytes bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        for (int shift = 0; shift < 32 && bytes.size() < size; shift += 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
        value += step;
    }
    return bytes;
}

Bytes skewed_symbols(std::uint64_t size) {
    static constexpr std::string_view ALPHABET = "etaoinshrdlucmfwypvbgkqj";  // 24 symbols
    FixtureRandom random(4000);
    Bytes bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        std::size_t symbol = 0;
        while (symbol + 1 < ALPHABET.size() && random.below(100) < 70) ++symbol;
        bytes.push_back(static_cast<std::uint8_t>(ALPHABET[symbol]));
    }
    return bytes;
}

// ---- prose

std::vector<std::string> make_vocabulary(std::uint32_t words, std::uint32_t seed) {
    static constexpr std::array<std::string_view, 24> ONSETS = {"b",  "c",  "d",  "f",  "g",  "h",  "j",  "k",
                                                                "l",  "m",  "n",  "p",  "r",  "s",  "t",  "v",
                                                                "w",  "st", "tr", "pl", "gr", "ch", "sh", "br"};
    static constexpr std::array<std::string_view, 10> VOWELS = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "io", "y"};
    static constexpr std::array<std::string_view, 10> CODAS = {"", "", "", "n", "r", "s", "t", "l", "nd", "ck"};
    FixtureRandom random(seed);
    std::vector<std::string> vocabulary;
    vocabulary.reserve(words);
    while (vocabulary.size() < words) {
        std::string word;
        const std::uint32_t syllables = 1 + random.below(3);
        for (std::uint32_t s = 0; s < syllables; ++s) {
            word += ONSETS[random.below(ONSETS.size())];
            word += VOWELS[random.below(VOWELS.size())];
            word += CODAS[random.below(CODAS.size())];
        }
        vocabulary.push_back(std::move(word));
    }
    return vocabulary;
}

class ProseWriter {
public:
    // With a pool, sentences are drawn from `pool_size` sentences made once; without, each is new.
    ProseWriter(const std::vector<std::string>& vocabulary, std::uint32_t seed, std::uint32_t pool_size = 0)
        : words_(vocabulary), random_(seed) {
        for (std::uint32_t i = 0; i < pool_size; ++i) pool_.push_back(fresh_sentence());
    }

    std::string word() { return words_[random_.skewed_below(static_cast<std::uint32_t>(words_.size()))]; }

    std::string sentence() {
        if (pool_.empty()) return fresh_sentence();
        return pool_[random_.skewed_below(static_cast<std::uint32_t>(pool_.size()))];
    }

    std::string paragraph(std::uint32_t width = 78) {
        std::string out;
        std::size_t line = 0;
        const std::uint32_t sentences = 2 + random_.below(5);
        for (std::uint32_t s = 0; s < sentences; ++s) {
            std::string text = sentence();
            std::size_t start = 0;
            while (start < text.size()) {
                std::size_t end = text.find(' ', start);
                if (end == std::string::npos) end = text.size();
                const std::string_view piece(text.data() + start, end - start);
                if (line > 0 && line + 1 + piece.size() > width) {
                    out += '\n';
                    line = 0;
                } else if (line > 0) {
                    out += ' ';
                    ++line;
                }
                out += piece;
                line += piece.size();
                start = end + 1;
            }
        }
        out += "\n\n";
        return out;
    }

    FixtureRandom& random() { return random_; }

private:
    std::string fresh_sentence() {
        std::string out;
        const std::uint32_t count = 5 + random_.below(11);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string next = word();
            if (i == 0 && !next.empty()) next[0] = static_cast<char>(next[0] - 'a' + 'A');
            if (i > 0) out += random_.below(9) == 0 ? ", " : " ";
            out += next;
        }
        out += random_.below(7) == 0 ? "?" : ".";
        return out;
    }

    const std::vector<std::string>& words_;
    FixtureRandom random_;
    std::vector<std::string> pool_;
};

std::string cut_to(std::string text, std::uint64_t size) {
    text.resize(size, '\n');
    return text;
}

std::string notes_text(const std::vector<std::string>& vocabulary, std::uint32_t pool, std::uint64_t size) {
    ProseWriter prose(vocabulary, 5000, pool);
    std::string out;
    while (out.size() < size) out += prose.paragraph();
    return cut_to(std::move(out), size);
}

// The same text with a few letters changed in every chunk, at random positions.
std::string revised_notes(std::string text) {
    FixtureRandom random(5100);
    for (std::uint64_t start = 0; start < text.size(); start += CHUNK) {
        const std::uint64_t length = std::min<std::uint64_t>(CHUNK, text.size() - start);
        for (int edit = 0; edit < 3; ++edit) {
            const std::uint64_t at = start + random.below(static_cast<std::uint32_t>(length));
            char replacement = static_cast<char>('a' + random.below(26));
            if (replacement == text[at]) replacement = replacement == 'z' ? 'a' : static_cast<char>(replacement + 1);
            text[at] = replacement;
        }
    }
    return text;
}

std::string guide_markdown(const std::vector<std::string>& vocabulary, std::uint32_t pool, std::uint64_t size) {
    ProseWriter prose(vocabulary, 5200, pool);
    std::string out = "# Field guide\n\n";
    std::uint32_t section = 1;
    while (out.size() < size) {
        out += "## ";
        append_decimal(out, section++);
        // Each draw is its own statement: the order of two calls in one expression is the
        // compiler's to choose, and the fixture's bytes must not depend on it. (The fixture was
        // made with the later call drawn first, and keeps that order.)
        const std::string second_word = prose.word();
        const std::string first_word = prose.word();
        out += ". " + first_word + " " + second_word + "\n\n";
        const std::uint32_t paragraphs = 1 + prose.random().below(3);
        for (std::uint32_t p = 0; p < paragraphs; ++p) out += prose.paragraph();
        if (prose.random().below(2) == 0) {
            const std::uint32_t items = 2 + prose.random().below(4);
            for (std::uint32_t i = 0; i < items; ++i) {
                const std::string sentence = prose.sentence();
                out += "- `" + prose.word() + "` " + sentence + "\n";
            }
            out += "\n";
        }
    }
    return cut_to(std::move(out), size);
}

std::string change_notes(const std::vector<std::string>& vocabulary, std::uint32_t pool, std::uint64_t size) {
    ProseWriter prose(vocabulary, 5300, pool);
    std::string out;
    std::uint32_t minor = 40;
    std::uint32_t day = 3;
    while (out.size() < size) {
        out += "Release 2.";
        append_decimal(out, minor--);
        out += " (2026-";
        append_padded(out, 1 + day / 28 % 12, 2);
        out += "-";
        append_padded(out, 1 + day % 28, 2);
        out += ")\n";
        day += 5 + prose.random().below(20);
        const std::uint32_t items = 2 + prose.random().below(6);
        for (std::uint32_t i = 0; i < items; ++i) {
            static constexpr std::array<std::string_view, 5> KINDS = {"  * Fixed: ", "  * Added: ", "  * Changed: ",
                                                                     "  * Removed: ", "  * Docs: "};
            out += KINDS[prose.random().below(KINDS.size())];
            out += prose.sentence() + "\n";
        }
        out += "\n";
    }
    return cut_to(std::move(out), size);
}

std::string readme_text(const std::vector<std::string>& vocabulary, std::uint32_t pool, std::uint64_t size) {
    ProseWriter prose(vocabulary, 5400, pool);
    std::string out =
        "# Golden fixture\n\nA small generated tree of mixed content. Regenerate it with make_golden_fixture.\n\n";
    while (out.size() < size) out += prose.paragraph(72);
    return cut_to(std::move(out), size);
}

// ---- source code

std::string source_code(const std::vector<std::string>& vocabulary, std::uint32_t pool, std::uint32_t seed,
                        std::uint64_t size) {
    ProseWriter prose(vocabulary, seed, pool);
    FixtureRandom& random = prose.random();
    // Drawn one statement at a time, the later part first (see guide_markdown).
    const auto ident = [&] {
        const std::string second = prose.word();
        return prose.word() + "_" + second;
    };
    const auto number = [&] {
        std::string n;
        append_decimal(n, random.below(64));
        return n;
    };
    std::string out = "#include <cstdint>\n#include <string>\n#include <vector>\n\nnamespace fixture {\n\n";
    while (out.size() < size) {
        const std::string name = ident();
        const std::string input = prose.word();
        const std::string limit = prose.word();
        out += "// " + prose.sentence() + "\n";
        switch (random.below(4)) {
            case 0:
                out += "static int " + name + "(const std::vector<int>& " + input + ", int " + limit + ") {\n";
                out += "    int total = " + number() + ";\n";
                out += "    for (std::size_t i = 0; i < " + input + ".size(); ++i) {\n";
                out += "        total += " + input + "[i] * " + number() + ";\n    }\n";
                out += "    if (total > " + limit + ") return total - " + number() + ";\n";
                out += "    return total;\n}\n\n";
                break;
            case 1:
                out += "struct " + prose.word() + "_record {\n";
                for (std::uint32_t f = 0, fields = 2 + random.below(4); f < fields; ++f) {
                    static constexpr std::array<std::string_view, 4> TYPES = {"std::uint32_t ", "std::string ",
                                                                              "double ", "bool "};
                    out += "    ";
                    out += TYPES[random.below(TYPES.size())];
                    out += prose.word() + ";\n";
                }
                out += "};\n\n";
                break;
            case 2:
                out += "std::string " + name + "(const std::string& " + input + ") {\n";
                out += "    std::string out;\n    out.reserve(" + input + ".size() + " + number() + ");\n";
                out += "    for (const char c : " + input + ") {\n";
                out += "        if (c == '" + std::string(1, static_cast<char>('a' + random.below(26))) +
                       "') continue;\n";
                out += "        out.push_back(c);\n    }\n    return out;\n}\n\n";
                break;
            default: {
                const std::string comment = prose.word();
                out += "constexpr std::uint32_t " + name + " = " + number() + ";  // " + comment + "\n\n";
                break;
            }
        }
    }
    out += "}  // namespace fixture\n";
    return cut_to(std::move(out), size);
}

// ---- service log and table

std::string service_log(const std::vector<std::string>& vocabulary, std::uint32_t messages, std::uint64_t size) {
    ProseWriter prose(vocabulary, 5600);
    FixtureRandom& random = prose.random();
    std::vector<std::string> pool;
    for (std::uint32_t i = 0; i < messages; ++i) {
        std::string message = prose.sentence();
        message.pop_back();
        pool.push_back(std::move(message));
    }
    static constexpr std::array<std::string_view, 4> LEVELS = {"INFO ", "INFO ", "WARN ", "DEBUG"};
    static constexpr std::array<std::string_view, 6> COMPONENTS = {"ingest", "planner", "writer",
                                                                   "reader", "cache",   "scheduler"};
    std::string out;
    std::uint64_t millis = 8 * 3600 * 1000;
    std::uint64_t request = 41000;
    while (out.size() < size) {
        millis += 250 * (1 + random.below(4));
        out += "2026-03-14T";
        append_padded(out, millis / 3600000 % 24, 2);
        out += ":";
        append_padded(out, millis / 60000 % 60, 2);
        out += ":";
        append_padded(out, millis / 1000 % 60, 2);
        out += ".";
        append_padded(out, millis % 1000, 3);
        out += "Z ";
        out += LEVELS[random.below(LEVELS.size())];
        out += " [";
        out += COMPONENTS[random.below(COMPONENTS.size())];
        out += "] ";
        out += pool[random.skewed_below(messages)];
        request += 1 + random.below(3);
        out += " id=";
        append_decimal(out, request);
        out += " took=";
        append_decimal(out, random.skewed_below(120));
        out += "ms\n";
    }
    return cut_to(std::move(out), size);
}

std::string measurements_csv(std::uint32_t sensors, std::uint64_t size) {
    FixtureRandom random(5700);
    static constexpr std::array<std::string_view, 4> UNITS = {"kPa", "degC", "rpm", "mV"};
    std::string out = "row,sensor,second,value,unit,status\n";
    std::uint64_t row = 1;
    std::uint64_t second = 0;
    std::uint64_t level = 5000;  // tenths, a slow walk
    while (out.size() < size) {
        append_decimal(out, row++);
        out += ",sensor_";
        const std::uint32_t sensor = random.below(sensors);
        append_decimal(out, sensor);
        out += ",";
        second += 1 + random.below(30);
        append_decimal(out, second);
        out += ",";
        level = level + random.below(21) - 10;
        append_decimal(out, level / 10);
        out += ".";
        append_decimal(out, level % 10);
        out += ",";
        out += UNITS[sensor % UNITS.size()];
        out += random.below(16) == 0 ? ",check" : ",ok";
        out += "\n";
    }
    return cut_to(std::move(out), size);
}

// ---- heartbeat: one phrase per chunk, lengths that do not fit the 4-byte word grid

std::string heartbeat_log() {
    static constexpr std::array<std::string_view, 11> PHRASES = {
        "heartbeat: ok\n",              "still here, nothing to do\n", "status=green load=low\n",
        "keepalive sent to peer\n",     "sync window closed cleanly\n", "lease renewed\n",
        "nothing new under the sun\n",  "cache warm, hit rate high\n",  "gc: nothing to collect\n",
        "no alarms and no surprises\n", "breathing slowly today\n",
    };
    std::string out;
    for (const std::string_view phrase : PHRASES) out += repeat_text_to_length(phrase, CHUNK);
    return out;
}

}  // namespace

std::vector<GoldenFixtureFile> golden_fixture_files(const GoldenFixtureShape& shape) {
    const std::vector<std::string> vocabulary = make_vocabulary(shape.vocabulary_words, 6000);
    std::vector<GoldenFixtureFile> files;
    const auto add_text = [&](std::string path, const std::string& text) {
        files.push_back(GoldenFixtureFile{std::move(path), to_bytes(text)});
    };

    add_text("README.md", readme_text(vocabulary, shape.sentence_pool, CHUNK + 517));
    for (std::uint32_t i = 0; i < 4; ++i) {
        files.push_back(GoldenFixtureFile{indexed_text("data/blob_", i + 1, ".bin"), random_blob(i, shape.blob_tails[i])});
    }
    static constexpr std::array<std::uint64_t, 4> COUNTER_SIZES = {2804, 3212, 3620, 3996};
    for (std::uint32_t i = 0; i < 4; ++i) {
        files.push_back(GoldenFixtureFile{indexed_text("data/counters_", i + 1, ".bin"), counter_table(i, COUNTER_SIZES[i])});
    }
    add_text("data/measurements.csv", measurements_csv(shape.csv_sensors, 6 * CHUNK + 467));
    files.push_back(GoldenFixtureFile{"data/symbols.bin", skewed_symbols(CHUNK + 2497)});
    add_text("docs/changes.txt", change_notes(vocabulary, shape.sentence_pool, 3 * CHUNK + 611));
    add_text("docs/guide.md", guide_markdown(vocabulary, shape.sentence_pool, 5 * CHUNK + 733));
    const std::string notes = notes_text(vocabulary, shape.sentence_pool, 8 * CHUNK);
    add_text("docs/notes.txt", notes);
    add_text("docs/notes_revised.txt", revised_notes(notes));
    const std::string heartbeat = heartbeat_log();
    add_text("logs/heartbeat.log", heartbeat);
    add_text("logs/heartbeat_mirror.log", heartbeat);
    add_text("logs/service.log", service_log(vocabulary, shape.log_messages, 9 * CHUNK + 829));
    add_text("src/archive_reader.cpp", source_code(vocabulary, shape.sentence_pool, 5800, 5 * CHUNK + 401));
    add_text("src/checksum.cpp", source_code(vocabulary, shape.sentence_pool, 5900, 4 * CHUNK + 557));
    add_text("src/main.cpp", source_code(vocabulary, shape.sentence_pool, 6100, 3 * CHUNK + 683));

    std::sort(files.begin(), files.end(),
              [](const GoldenFixtureFile& a, const GoldenFixtureFile& b) { return a.path < b.path; });
    return files;
}

void write_golden_fixture(const std::filesystem::path& root, const GoldenFixtureShape& shape) {
    clear_corpus_root(root);
    for (const GoldenFixtureFile& file : golden_fixture_files(shape)) write_binary_file(root / file.path, file.bytes);
}

}  // namespace vurn
