// Read-only bytes that keep their source alive: either a buffer of their own or a view into a
// mapped archive file. Copies share the source; nothing is copied unless asked for.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/bytes.hpp"

namespace vurn {

class SharedBytes {
public:
    using value_type = std::uint8_t;
    using const_iterator = const std::uint8_t*;
    using iterator = const_iterator;

    SharedBytes() = default;
    SharedBytes(std::shared_ptr<const void> owner, ByteView view) : owner_(std::move(owner)), view_(view) {}
    SharedBytes& operator=(Bytes bytes) {
        auto owned = std::make_shared<const Bytes>(std::move(bytes));
        view_ = ByteView(*owned);
        owner_ = std::move(owned);
        return *this;
    }
    void assign(std::size_t count, std::uint8_t value) { *this = Bytes(count, value); }

    const std::uint8_t* data() const noexcept { return view_.data(); }
    std::size_t size() const noexcept { return view_.size(); }
    bool empty() const noexcept { return view_.empty(); }
    const_iterator begin() const noexcept { return view_.data(); }
    const_iterator end() const noexcept { return view_.data() + view_.size(); }
    std::uint8_t operator[](std::size_t i) const { return view_[i]; }
    ByteView view() const noexcept { return view_; }
    // Converts to ByteView through std::span's range constructor.
    // A copy of the bytes, for callers that need a buffer of their own.
    operator Bytes() const { return Bytes(begin(), end()); }
    // What keeps the bytes alive (a buffer or a mapping), for views that must outlive this value.
    const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const SharedBytes& a, const Bytes& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::shared_ptr<const void> owner_;
    ByteView view_;
};

}  // namespace vurn
