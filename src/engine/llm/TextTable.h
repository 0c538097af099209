#pragma once
// Texts stored end to end in one buffer and numbered in the order they were added, with an
// index that finds a text's number without copying it. Built once, then read-only (safe to
// read from several threads). Memory: the texts' bytes, 4 bytes per text, and 8 to 16 bytes
// per text for the index.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace engine::llm {

class TextTable {
public:
    void reserve(size_t texts, size_t bytes);
    // Appends a text; throws engine::Error when the texts together pass 4 GiB.
    void add(std::string_view text);
    // Indexes every text added; of equal texts, find gives the first.
    void index();

    size_t size() const { return m_ends.size(); }
    std::string_view at(size_t k) const
    {
        const uint32_t begin = k == 0 ? 0 : m_ends[k - 1];
        return std::string_view(m_bytes.data() + begin, m_ends[k] - begin);
    }
    // The number of the text equal to the parts joined; -1 when there is none.
    int32_t find(std::initializer_list<std::string_view> parts) const;
    int32_t find(std::string_view text) const { return find({text}); }

    // Bytes held on the heap.
    size_t heapBytes() const;

private:
    std::string m_bytes;
    std::vector<uint32_t> m_ends;  // (texts) end of each text in m_bytes
    std::vector<int32_t> m_slots;  // (a power of two, at least twice the texts) text numbers, -1: empty
};

} // namespace engine::llm
