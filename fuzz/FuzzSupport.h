#pragma once
// Pieces the fuzz targets share: an in-memory file for the readers that take a path, and
// a little-endian reader of the fuzzer's bytes for targets that split them into fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace quillmere::fuzz {

// A memfd reached through /proc/self/fd: a regular, mappable file that never touches a disk.
class MemoryFile {
public:
    MemoryFile() : m_fd(::memfd_create("fuzz-input", MFD_CLOEXEC))
    {
        if (m_fd < 0)
            std::abort();
        m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    ~MemoryFile() { ::close(m_fd); }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    // Replaces the content; returns the path to open.
    const std::string &write(const void *data, size_t size)
    {
        if (::ftruncate(m_fd, 0) != 0)
            std::abort();
        const auto *p = static_cast<const uint8_t *>(data);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(m_fd, p + done, size - done, off_t(done));
            if (n <= 0)
                std::abort();
            done += size_t(n);
        }
        return m_path;
    }
    const std::string &path() const { return m_path; }

private:
    int m_fd;
    std::string m_path;
};

// Takes fixed-size fields off the front of the input; missing bytes read as zero.
class Fields {
public:
    Fields(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}

    template <typename T> T take()
    {
        T v{};
        const size_t n = sizeof(T) < m_size ? sizeof(T) : m_size;
        if (n)
            std::memcpy(&v, m_data, n);
        m_data += n;
        m_size -= n;
        return v;
    }
    const uint8_t *data() const { return m_data; }
    size_t size() const { return m_size; }
    std::string_view rest() const { return {reinterpret_cast<const char *>(m_data), m_size}; }

private:
    const uint8_t *m_data;
    size_t m_size;
};

// With QUILLMERE_FUZZ_VERBOSE set, says how far an input got (to check that seeds load).
inline void note(const std::string &what)
{
    static const bool verbose = std::getenv("QUILLMERE_FUZZ_VERBOSE") != nullptr;
    if (verbose)
        std::fprintf(stderr, "fuzz: %s\n", what.c_str());
}

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
inline bool validUtf8(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto c = uint8_t(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size())
            return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto d = uint8_t(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Stops the run with a message when a property that must hold does not.
#define FUZZ_CHECK(cond)                                                                                   \
    do {                                                                                                   \
        if (!(cond)) {                                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                  \
            std::abort();                                                                                  \
        }                                                                                                  \
    } while (0)

} // namespace quillmere::fuzz
