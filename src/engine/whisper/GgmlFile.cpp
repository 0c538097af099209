/*
 * Maps a model file read-only and parses it in one pass from front to back: magic,
 * hyper-parameters, mel filters, vocabulary, then tensors up to the last byte. Filters and token
 * strings are copied out, but each tensor view points into the mapping, so its data is valid only
 * while the GgmlFile lives. Reads go through a bounds-checked cursor, and a field that breaks a
 * rule throws Error out of the constructor, which unmaps the file first.
 */
#include "engine/whisper/GgmlFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/common/Error.h"

namespace engine::whisper {

namespace {

constexpr int32_t kMaxTokenBytes = 1 << 16;

// A read position over memory it does not own. m_pos never passes m_size, because each advance is
// checked first, so left() cannot wrap below zero.
class Cursor {
public:
    Cursor(const uint8_t *base, size_t size) : m_base(base), m_size(size) {}

    size_t pos() const { return m_pos; }
    size_t left() const { return m_size - m_pos; }
    bool atEnd() const { return m_pos == m_size; }

    template <typename T> T read(const char *what)
    {
        T v;
        need(sizeof(T), what);
        // Copied rather than cast: after names and token strings of odd length a field can sit at
        // an unaligned address. The bytes are taken in the machine's own order.
        std::memcpy(&v, m_base + m_pos, sizeof(T));
        m_pos += sizeof(T);
        return v;
    }
    const uint8_t *take(size_t n, const std::string &what)
    {
        need(n, what);
        const uint8_t *p = m_base + m_pos;
        m_pos += n;
        return p;
    }
    void need(size_t n, const std::string &what) const
    {
        // Comparing with left() instead of adding n to m_pos keeps a huge n from overflowing the
        // sum.
        if (n > left())
            throw Error("truncated file: " + what + " runs past the end of the model file");
    }

private:
    const uint8_t *m_base;
    size_t m_size;
    size_t m_pos = 0;
};

void checkRange(const char *name, int32_t v, int32_t lo, int32_t hi)
{
    if (v < lo || v > hi)
        throw Error("bad model file: " + std::string(name) + " is " + std::to_string(v) +
                    ", expected " + std::to_string(lo) + ".." + std::to_string(hi));
}

} // namespace

GgmlFile::GgmlFile(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Error("cannot open model file '" + path + "': " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error("model file '" + path + "' is not a regular file");
    }
    m_size = static_cast<size_t>(st.st_size);
    // Four bytes is the size of the magic; the check also keeps a zero length away from mmap,
    // which refuses it.
    if (m_size < 4) {
        ::close(fd);
        throw Error("truncated file: '" + path + "' is too short to be a model file");
    }
    // The mapping stays valid after its descriptor is closed, so no descriptor is held for the
    // object's lifetime.
    void *p = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED)
        throw Error("cannot map model file '" + path + "': " + std::strerror(errno));
    m_base = static_cast<const uint8_t *>(p);
    // The destructor does not run for an object whose constructor throws, so the mapping has to be
    // undone here.
    try {
        parse();
    } catch (...) {
        ::munmap(const_cast<uint8_t *>(m_base), m_size);
        throw;
    }
    // Only a file whose every header holds: start reading the weights in now.
    ::madvise(p, m_size, MADV_WILLNEED);
}

GgmlFile::~GgmlFile()
{
    if (m_base)
        ::munmap(const_cast<uint8_t *>(m_base), m_size);
}

// Rounds the start up and the end down to whole pages, so pages shared with neighbouring tensors
// stay. With 4096-byte pages, a tensor at address 5000 of 10000 bytes gives 8192 to 12288, one
// page; a tensor that covers no whole page releases nothing. The data stays readable afterwards,
// since the mapping is backed by the file and a later access loads the page again.
void GgmlFile::releasePages(const TensorView &t) const
{
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(t.data) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(t.data) + t.bytes) / page * page;
    if (end > begin)
        ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
}

void GgmlFile::parse()
{
    Cursor c(m_base, m_size);
    if (c.read<uint32_t>("magic") != kGgmlMagic)
        throw Error("bad magic: not a ggml whisper model file");

    // The order of kHparamFields is the order in which the values are read, so it must match the
    // file's layout.
    for (int32_t Hparams::*f : kHparamFields)
        m_hp.*f = c.read<int32_t>("hyper-parameters");
    // The ranges also protect later arithmetic: head counts of at least 1 keep the remainders
    // below from dividing by zero.
    checkRange("n_vocab", m_hp.nVocab, 51864, 51866);
    checkRange("n_audio_ctx", m_hp.nAudioCtx, 1500, 1500);
    checkRange("n_audio_state", m_hp.nAudioState, 1, 8192);
    checkRange("n_audio_head", m_hp.nAudioHead, 1, 256);
    checkRange("n_audio_layer", m_hp.nAudioLayer, 1, 256);
    checkRange("n_text_ctx", m_hp.nTextCtx, 8, 4096);
    checkRange("n_text_state", m_hp.nTextState, 1, 8192);
    checkRange("n_text_head", m_hp.nTextHead, 1, 256);
    checkRange("n_text_layer", m_hp.nTextLayer, 1, 256);
    checkRange("n_mels", m_hp.nMels, 1, 512);
    if (m_hp.nAudioState != m_hp.nTextState)
        throw Error("bad model file: encoder width " + std::to_string(m_hp.nAudioState) + " and decoder width " +
                    std::to_string(m_hp.nTextState) + " differ");
    if (m_hp.nAudioState % m_hp.nAudioHead != 0 || m_hp.nTextState % m_hp.nTextHead != 0)
        throw Error("bad model file: the model width is not a multiple of its head count");

    m_melCount = c.read<int32_t>("mel filters");
    m_melFreqs = c.read<int32_t>("mel filters");
    // Must come before the counts are cast to size_t, where a negative one would turn into a huge
    // size.
    if (m_melCount != m_hp.nMels || m_melFreqs != kMelFreqs)
        throw Error("bad model file: mel filters are " + std::to_string(m_melCount) + " x " +
                    std::to_string(m_melFreqs) + ", expected " + std::to_string(m_hp.nMels) +
                    " x " + std::to_string(kMelFreqs));
    const size_t filterBytes = size_t(m_melCount) * size_t(m_melFreqs) * sizeof(float);
    const uint8_t *fp = c.take(filterBytes, "mel filters");
    m_filters.resize(size_t(m_melCount) * size_t(m_melFreqs));
    std::memcpy(m_filters.data(), fp, filterBytes);

    const int32_t nWords = c.read<int32_t>("vocabulary");
    if (nWords < 0 || nWords > m_hp.nVocab)
        throw Error("bad model file: vocabulary has " + std::to_string(nWords) + " tokens, the model " +
                    std::to_string(m_hp.nVocab));
    m_vocab.reserve(size_t(nWords));
    for (int32_t i = 0; i < nWords; ++i) {
        const uint32_t len = c.read<uint32_t>("vocabulary");
        // An empty token passes and still takes a slot, so the tokens after it keep their index.
        if (len > uint32_t(kMaxTokenBytes))
            throw Error("bad model file: token " + std::to_string(i) + " is " + std::to_string(len) +
                        " bytes long");
        const uint8_t *w = c.take(len, "vocabulary token " + std::to_string(i));
        m_vocab.emplace_back(reinterpret_cast<const char *>(w), len);
    }
    // There is no tensor count: the file must end exactly after a tensor's data, as leftover bytes
    // are read as another header.
    while (!c.atEnd()) {
        const int32_t nDims = c.read<int32_t>("tensor header");
        const int32_t nameLen = c.read<int32_t>("tensor header");
        const uint32_t rawType = c.read<uint32_t>("tensor header");
        if (nDims < 1 || nDims > 4)
            throw Error("bad model file: a tensor has " + std::to_string(nDims) + " dimensions");
        if (nameLen < 1 || nameLen > 512)
            throw Error("bad model file: a tensor name is " + std::to_string(nameLen) + " bytes long");
        TensorView t;
        t.nDims = nDims;
        for (int i = 0; i < nDims; ++i) {
            const int32_t d = c.read<int32_t>("tensor header");
            if (d < 1)
                throw Error("bad model file: a tensor has dimension " + std::to_string(d));
            t.ne[i] = d;
        }
        const uint8_t *np = c.take(size_t(nameLen), "tensor name");
        t.name.assign(reinterpret_cast<const char *>(np), size_t(nameLen));

        const auto info = tensorTypeInfo(rawType);
        if (!info || !info->supported)
            throw Error("tensor '" + t.name + "' has unknown type " + std::to_string(rawType));
        t.type = info->type;
        // ne[0] is the row length and the other dimensions multiply the rows; a row that is not
        // whole blocks has no byte size.
        const auto rb = rowBytes(t.type, t.ne[0]);
        if (!rb)
            throw Error("tensor '" + t.name + "' has rows of " + std::to_string(t.ne[0]) +
                        " elements, not whole blocks of " + info->name);
        // Each dimension is below 2^31 and at most three multiply the row size: check as we go.
        size_t bytes = *rb;
        for (int i = 1; i < nDims; ++i) {
            // Keeps the product from wrapping; the exact test against the bytes left follows the
            // loop. With a file of 1000 bytes and a dimension of 300 the limit is 1000 / 300 + 1 =
            // 4, so a 4-byte row passes here, grows to 1200 and is refused below.
            if (bytes > m_size / size_t(t.ne[i]) + 1)
                throw Error("truncated tensor '" + t.name + "'");
            bytes *= size_t(t.ne[i]);
        }
        if (bytes > c.left())
            throw Error("truncated tensor '" + t.name + "'");
        t.bytes = bytes;
        t.data = c.take(bytes, t.name);
        // Kept apart because t is moved into the map, and the message for a duplicate still needs
        // the name.
        const std::string name = t.name;
        if (!m_tensors.emplace(name, std::move(t)).second)
            throw Error("bad model file: tensor '" + name + "' appears twice");
    }

    // Files written from the plain token list stop before the special tokens. Named only once
    // every field has held: a refused file costs no tens of thousands of names.
    m_vocab.reserve(size_t(m_hp.nVocab));
    // Each filler is named by its own index: 51864 stored tokens in a vocabulary of 51865 gain
    // one, "[_extra_token_51864]". Since nWords was capped at nVocab, the list ends at exactly
    // nVocab entries.
    while (m_vocab.size() < size_t(m_hp.nVocab))
        m_vocab.emplace_back("[_extra_token_" + std::to_string(m_vocab.size()) + "]");
}

} // namespace engine::whisper
