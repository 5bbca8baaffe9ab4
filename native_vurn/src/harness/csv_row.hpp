// One comma-separated matrix row built field by field: texts as given (the caller escapes where
// its table says so), integers in decimal, booleans as "true"/"false", reals in fixed notation
// or in the stream's default form.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harness/report_helpers.hpp"

namespace vurn {

class CsvRow {
public:
    CsvRow& text(std::string_view value) {
        separate();
        row_.append(value);
        return *this;
    }
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    CsvRow& count(T value) {
        return text(std::to_string(value));
    }
    CsvRow& count(std::int32_t value) { return text(std::to_string(value)); }
    CsvRow& counts(const std::vector<std::uint64_t>& values) {
        for (const std::uint64_t value : values) count(value);
        return *this;
    }
    CsvRow& flag(bool value) { return text(value ? "true" : "false"); }
    CsvRow& fixed(double value, int decimals) { return text(format_fixed(value, decimals)); }
    CsvRow& general(double value) { return text(format_general(value)); }
    const std::string& str() const { return row_; }

private:
    void separate() {
        if (started_) row_.push_back(',');
        started_ = true;
    }
    std::string row_;
    bool started_ = false;
};

}  // namespace vurn
