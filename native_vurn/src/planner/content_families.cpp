// Content families and the auto-mixed family decision: pure functions of a path text and the
// file's bytes, with the fixed extension sets built once on first use.
#include "planner/content_families.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "planner/byte_probes.hpp"

namespace vurn {
namespace {

// The sets are tiny (at most 32 members); a sorted array of views keeps lookups allocation-free.
class ExtensionSet {
public:
    // The lists below are not written in sorted order, and binary_search needs them sorted. The
    // views are kept without copying, so members must outlive the set, as string literals do.
    ExtensionSet(std::initializer_list<std::string_view> members) : members_(members) {
        std::sort(members_.begin(), members_.end());
    }
    bool contains(std::string_view extension) const {
        return std::binary_search(members_.begin(), members_.end(), extension);
    }

private:
    std::vector<std::string_view> members_;
};

// A local static is built on the first call, and the language makes that safe when several threads
// arrive together. The same holds for the other sets below.
const ExtensionSet& text_extensions() {
    static const ExtensionSet set{".md",   ".txt",  ".log", ".json", ".csv",  ".tsv", ".py",  ".c",
                                  ".cpp",  ".h",    ".hpp", ".js",   ".ts",   ".tsx", ".jsx", ".mjs",
                                  ".cjs",  ".php",  ".css", ".scss", ".html", ".htm", ".xml", ".svg",
                                  ".yml",  ".yaml", ".toml", ".ini", ".cfg",  ".conf", ".lock", ".map"};
    return set;
}

// ".jsonl" is in no other set and has no family by extension, so this set alone lets a large one
// count as text.
const ExtensionSet& structured_text_extensions() {
    static const ExtensionSet set{".log", ".csv", ".tsv", ".json", ".jsonl", ".txt", ".xml", ".html", ".htm"};
    return set;
}

// Wider than the negative-control list in family_by_extension: ".gif" or ".docx" gets its content
// family from entropy, yet the auto-mixed decision stores it because of this set.
const ExtensionSet& precompressed_extensions() {
    static const ExtensionSet set{".jpg", ".jpeg", ".png", ".webp", ".gif",  ".mp4",  ".mkv",  ".mov", ".avi",
                                  ".zip", ".rar",  ".7z",  ".gz",   ".pdf",  ".docx", ".xlsx", ".pptx"};
    return set;
}

// Differs from text_extensions by adding ".env" and leaving out logs, CSV and TSV, Python, C and
// C++ files, so small files of those kinds are not routed to the text bundle.
const ExtensionSet& project_text_extensions() {
    static const ExtensionSet set{".php", ".js",  ".css",  ".json", ".md",  ".svg", ".txt", ".yml", ".yaml",
                                  ".toml", ".xml", ".html", ".htm", ".ini", ".cfg", ".conf", ".env", ".ts",
                                  ".tsx", ".jsx", ".mjs",  ".cjs",  ".scss", ".lock", ".map"};
    return set;
}

const ExtensionSet& source_extensions() {
    static const ExtensionSet set{".py",  ".c",    ".cpp", ".h",   ".hpp",  ".js",   ".ts",  ".tsx", ".jsx",
                                  ".mjs", ".cjs",  ".php", ".css", ".scss", ".html", ".htm", ".xml", ".svg",
                                  ".yml", ".yaml", ".toml", ".ini", ".cfg", ".conf", ".lock", ".map"};
    return set;
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> candidates) {
    return std::find(candidates.begin(), candidates.end(), value) != candidates.end();
}

// The content family the extension alone decides, or an empty view when only entropy can.
std::string_view family_by_extension(std::string_view e) {
    // The groups do not overlap, so their order does not affect the result. An extension outside
    // all of them, such as ".env" or ".gif", falls through to the empty view.
    if (is_one_of(e, {".md", ".txt"})) return FAMILY_TEXT;
    if (e == ".log") return FAMILY_TEXT_LOG;
    if (e == ".json") return FAMILY_JSON;
    if (is_one_of(e, {".csv", ".tsv"})) return FAMILY_NUMERIC_CSV;
    if (source_extensions().contains(e)) return FAMILY_SOURCE;
    if (is_one_of(e, {".yuv", ".raw", ".bmp"})) return FAMILY_RAW_BITMAP;
    if (is_one_of(e, {".jpg", ".jpeg", ".png", ".zip", ".mp4", ".pdf"})) return FAMILY_NEGATIVE_CONTROL;
    return {};
}

// A plain, case-sensitive search anywhere in the path: "a/negative/x.txt" and "nonnegative/x.txt"
// both match, "Negative/x.txt" does not.
bool has_negative_folder_mark(std::string_view path) { return path.find(NEGATIVE_FOLDER_MARK) != std::string_view::npos; }

FamilyDecision decision(std::string_view family, std::string_view method, std::string_view reason, bool eligible) {
    return FamilyDecision{std::string(family), std::string(method), std::string(reason), eligible};
}

}  // namespace

std::string lower_extension(std::string_view path) {
    // Only the last dot counts, so "a.tar.GZ" gives ".gz", and a dot file such as ".env" is its
    // own extension.
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string extension(path.substr(dot));
    for (char& c : extension) {
        // Folding by hand keeps the result independent of the locale and leaves bytes outside A to
        // Z alone.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

// These lookups match exactly, so the argument must have its leading dot and be in lower case, as
// lower_extension returns it.
bool is_text_extension(std::string_view extension) { return text_extensions().contains(extension); }
bool is_structured_text_extension(std::string_view extension) {
    return structured_text_extensions().contains(extension);
}
bool is_precompressed_extension(std::string_view extension) { return precompressed_extensions().contains(extension); }
bool is_project_text_extension(std::string_view extension) { return project_text_extensions().contains(extension); }

// A known extension wins whatever the bytes hold, so a ".txt" full of random data is still "text"
// here; choose_auto_mixed_family checks the entropy of such files itself.
std::string classify_content_family(std::string_view path, ByteView bytes) {
    const std::string_view by_extension = family_by_extension(lower_extension(path));
    if (!by_extension.empty()) return std::string(by_extension);
    return std::string(byte_entropy(bytes) > HIGH_ENTROPY_BITS ? FAMILY_HIGH_ENTROPY : FAMILY_BINARY);
}

bool is_text_like(std::string_view content_family, std::string_view extension) {
    if (is_one_of(content_family, {FAMILY_TEXT, FAMILY_TEXT_LOG, FAMILY_JSON, FAMILY_NUMERIC_CSV, FAMILY_SOURCE})) {
        return true;
    }
    // Each text extension already maps to one of the families above, so this matters only when the
    // caller's family did not come from classify_content_family.
    return is_text_extension(extension);
}

// The folder mark guards a file of any family, even plain text.
bool is_negative_guarded_family(std::string_view path, std::string_view content_family) {
    return content_family == FAMILY_NEGATIVE_CONTROL || content_family == FAMILY_HIGH_ENTROPY ||
           has_negative_folder_mark(path);
}

bool is_negative_guarded(std::string_view path, ByteView bytes) {
    return is_negative_guarded_family(path, classify_content_family(path, bytes));
}

FamilyDecision choose_auto_mixed_family(std::string_view path, ByteView bytes, std::uint64_t bundle_threshold) {
    return choose_auto_mixed_family(path, bytes, bundle_threshold, classify_content_family(path, bytes));
}

// The first rule that matches decides, so the order of the tests is part of the result.
FamilyDecision choose_auto_mixed_family(std::string_view path, ByteView bytes, std::uint64_t bundle_threshold,
                                        std::string_view content_family) {
    const std::string extension = lower_extension(path);
    const std::uint64_t size = bytes.size();

    // Comes before the guard, so a ".png" in a negative folder is reported as media, and no
    // entropy is computed here.
    if (is_precompressed_extension(extension)) {
        return decision(AUTO_FAMILY_MEDIA_STORE, AUTO_METHOD_STORE, AUTO_REASON_MEDIA_STORE, false);
    }
    // "binary" is only ever the verdict of an entropy at or below the bound over these same
    // bytes, so the entropy test below cannot hold for it and its pass is skipped.
    const bool guarded = is_negative_guarded_family(path, content_family) ||
                         (content_family != FAMILY_BINARY && byte_entropy(bytes) > HIGH_ENTROPY_BITS);
    // The entropy test catches files whose extension promises text but whose bytes look random,
    // which would gain little from a text method.
    if (guarded) {
        return decision(AUTO_FAMILY_GUARDED_STORE, AUTO_METHOD_STORE, AUTO_REASON_GUARDED_STORE, false);
    }
    // The threshold itself still counts as small and the next rule asks for strictly more, so no
    // size meets both. With a threshold of 1000, a ".json" of 1000 bytes is bundled and one of
    // 1001 goes to the large-text rule.
    if (is_project_text_extension(extension) && size <= bundle_threshold) {
        return decision(AUTO_FAMILY_SMALL_TEXT_BUNDLE, AUTO_METHOD_P7B_SOLID, AUTO_REASON_SMALL_TEXT_BUNDLE, true);
    }
    if ((is_structured_text_extension(extension) || is_text_like(content_family, extension)) &&
        size > bundle_threshold) {
        return decision(AUTO_FAMILY_LARGE_TEXT_SOLID, AUTO_METHOD_LZ_RANGE, AUTO_REASON_LARGE_TEXT_SOLID, true);
    }
    // Takes what is left, such as a small ".py" or ".csv", a large ".env" or a binary file. It may
    // join a bundle only when it is not empty and not above the threshold.
    return decision(AUTO_FAMILY_GENERIC_QDX, AUTO_METHOD_LZ_RANGE, AUTO_REASON_GENERIC_QDX,
                    size > 0 && size <= bundle_threshold);
}

}  // namespace vurn
