/*
 * Stores many texts back to back in one buffer and finds a text's number through a hash table. The
 * calls have an order: reserve and add fill the table, then index builds the slots, and find
 * returns -1 for everything until that is done. A text added later is not found before index runs
 * again.
 */
#include "engine/llm/TextTable.h"

#include <cstring>
#include <limits>

#include "engine/common/Error.h"

namespace engine::llm {

namespace {

// FNV-1a over the parts, as if they were one text.
uint64_t hashOf(std::initializer_list<std::string_view> parts)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (std::string_view part : parts)
        for (unsigned char c : part)
            h = (h ^ c) * 0x100000001b3ull;
    return h;
}

bool equalsJoined(std::string_view text, std::initializer_list<std::string_view> parts)
{
    size_t at = 0;
    for (std::string_view part : parts) {
        // `at` never passes the end of `text`, so the subtraction cannot wrap.
        if (part.size() > text.size() - at || std::memcmp(text.data() + at, part.data(), part.size()) != 0)
            return false;
        at += part.size();
    }
    return at == text.size();
}

} // namespace

void TextTable::reserve(size_t texts, size_t bytes)
{
    m_ends.reserve(texts);
    m_bytes.reserve(bytes);
}

void TextTable::add(std::string_view text)
{
    // Checked before anything changes, because the ends are stored in 32 bits.
    if (text.size() > std::numeric_limits<uint32_t>::max() - m_bytes.size())
        throw Error("model file's texts are too large (over 4 GiB)");
    m_bytes.append(text);
    m_ends.push_back(uint32_t(m_bytes.size()));
}

void TextTable::index()
{
    size_t slots = 16;
    // At least half the slots stay empty, which guarantees that probing ends. Nine texts get 32
    // slots; a power of two lets `mask` replace a modulo.
    while (slots < 2 * m_ends.size())
        slots *= 2;
    m_slots.assign(slots, -1);
    const size_t mask = slots - 1;
    for (size_t k = 0; k < m_ends.size(); ++k) {
        const std::string_view text = at(k);
        size_t s = size_t(hashOf({text})) & mask;
        for (; m_slots[s] >= 0; s = (s + 1) & mask)
            if (at(size_t(m_slots[s])) == text)
                break;
        // Still negative means no equal text was met; a duplicate leaves the slot to the first
        // one.
        if (m_slots[s] < 0)
            m_slots[s] = int32_t(k);
    }
    m_bytes.shrink_to_fit();
    m_ends.shrink_to_fit();
}

int32_t TextTable::find(std::initializer_list<std::string_view> parts) const
{
    if (m_slots.empty())
        return -1;
    const size_t mask = m_slots.size() - 1;
    for (size_t s = size_t(hashOf(parts)) & mask; m_slots[s] >= 0; s = (s + 1) & mask)
        if (equalsJoined(at(size_t(m_slots[s])), parts))
            return m_slots[s];
    return -1;
}

size_t TextTable::heapBytes() const
{
    return m_bytes.capacity() + m_ends.capacity() * sizeof(uint32_t) + m_slots.capacity() * sizeof(int32_t);
}

} // namespace engine::llm
