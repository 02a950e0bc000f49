// What every fuzz target shares: a reader that takes the fuzzer's bytes apart, a check that stops
// the run when the code under test breaks one of its promises, and scratch files for the readers
// that take a path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vostrel::fuzz {

// Prints what was promised and what happened, then aborts: libFuzzer treats the abort as a crash
// and saves the input, so a broken promise is kept like any other fault.
[[noreturn]] inline void brokenPromise(const char* file, int line, const char* promise,
                                       const std::string& detail) {
    std::fprintf(stderr, "\n%s:%d: broken promise: %s\n", file, line, promise);
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_REQUIRE(condition, detail)                                               \
    do {                                                                              \
        if (!(condition))                                                             \
            ::vostrel::fuzz::brokenPromise(__FILE__, __LINE__, #condition, (detail)); \
    } while (0)

// Text with every byte that is not printable ASCII written as \xNN, for failure messages.
inline std::string printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

inline std::string printable(const char* bytes, std::size_t size) {
    return printable(std::string(bytes, size));
}

// Takes the fuzzer's input apart from the front. Reading past the end gives zeros, so every
// input, however short, describes one complete case.
class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }

    std::uint16_t u16() {
        const std::uint16_t high = byte();
        return static_cast<std::uint16_t>(high << 8 | byte());
    }

    std::uint32_t u32() {
        const std::uint32_t high = u16();
        return high << 16 | u16();
    }

    bool bit() { return (byte() & 1) != 0; }

    // At most count bytes, fewer at the end of the input.
    std::string bytes(std::size_t count) {
        const std::size_t taken = count < size_ - position_ ? count : size_ - position_;
        std::string out(reinterpret_cast<const char*>(data_ + position_), taken);
        position_ += taken;
        return out;
    }

    // Everything not yet read.
    std::string rest() { return bytes(size_ - position_); }

    bool empty() const { return position_ >= size_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// The pieces of text between separator bytes; n separators give n + 1 pieces.
inline std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (c == separator) {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    return pieces;
}

// A file of the fuzzer's own that readers taking a path are pointed at, rewritten for every
// input. It is an anonymous memory file named through /proc, so nothing is left behind when a
// run ends, crashed or not.
class ScratchFile {
  public:
    explicit ScratchFile(const char* name) : descriptor_(::memfd_create(name, MFD_CLOEXEC)) {
        FUZZ_REQUIRE(descriptor_ >= 0, std::string("memfd_create: ") + std::strerror(errno));
        path_ = "/proc/self/fd/" + std::to_string(descriptor_);
    }
    ~ScratchFile() { ::close(descriptor_); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& path() const { return path_; }

    void write(const std::string& content) const {
        FUZZ_REQUIRE(::ftruncate(descriptor_, 0) == 0, std::strerror(errno));
        const ssize_t written = ::pwrite(descriptor_, content.data(), content.size(), 0);
        FUZZ_REQUIRE(written == static_cast<ssize_t>(content.size()), std::strerror(errno));
    }

  private:
    int descriptor_;
    std::string path_;
};

}  // namespace vostrel::fuzz
