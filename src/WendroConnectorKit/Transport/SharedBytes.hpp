#pragma once

// Bytes written once and then only read, shared by whoever still needs them: a message waiting in
// a connection's outbox refers to (part of) a buffer instead of holding a copy of it. Copies of a
// SharedBytes share one buffer.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace wendro {

class SharedBytes {
public:
    SharedBytes() = default;

    // `size` bytes that are not zero-filled: the maker fills them through `writable()` before
    // handing them on.
    static SharedBytes uninitialized(std::size_t size) {
        SharedBytes out;
        out.owner_ = std::make_shared_for_overwrite<std::uint8_t[]>(size);
        out.data_ = out.owner_.get();
        out.size_ = size;
        return out;
    }
    // The same, placed so that the byte at `lineStart` begins a 64-byte line. A read(2) into them
    // from there copies out of the page cache at full speed: a destination a few bytes past the
    // source's page offset makes the kernel's copy about three times slower on x86.
    static SharedBytes uninitialized(std::size_t size, std::size_t lineStart) {
        constexpr std::size_t line = 64;
        SharedBytes out;
        out.owner_ = std::make_shared_for_overwrite<std::uint8_t[]>(size + line);
        const auto at = reinterpret_cast<std::uintptr_t>(out.owner_.get()) + lineStart;
        out.data_ = out.owner_.get() + (line - at % line) % line;
        out.size_ = size;
        return out;
    }
    static SharedBytes copyOf(std::span<const std::uint8_t> bytes) {
        SharedBytes out = uninitialized(bytes.size());
        if (!bytes.empty()) std::memcpy(out.data_, bytes.data(), bytes.size());
        return out;
    }

    // The text's bytes, without a copy: the text is kept for as long as a copy of these refers to it.
    static SharedBytes adopt(std::string&& text) {
        SharedBytes out;
        if (text.empty()) return out;
        auto holder = std::make_shared<std::string>(std::move(text));
        out.data_ = reinterpret_cast<std::uint8_t*>(holder->data());
        out.size_ = holder->size();
        out.owner_ = std::shared_ptr<std::uint8_t[]>(std::move(holder), out.data_);
        return out;
    }

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

    // For the maker, before any copy of it exists.
    std::span<std::uint8_t> writable() { return {data_, size_}; }
    // The bytes to change where they lie when no other copy of this buffer is left (else empty):
    // whoever was handed the last copy may, for example, mask them in place for a socket.
    std::span<std::uint8_t> writableIfSole() {
        if (!owner_ || owner_.use_count() != 1) return {};
        std::atomic_thread_fence(std::memory_order_acquire);
        return {data_, size_};
    }
    // Keeps the first `count` bytes (at most all of them).
    void shrink(std::size_t count) { size_ = std::min(size_, count); }
    // `count` bytes from `offset` (both clamped to what there is), sharing this buffer.
    SharedBytes slice(std::size_t offset, std::size_t count) const {
        SharedBytes out = *this;
        offset = std::min(offset, size_);
        out.data_ = data_ + offset;
        out.size_ = std::min(count, size_ - offset);
        return out;
    }

private:
    std::shared_ptr<std::uint8_t[]> owner_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace wendro
