#include "engine/llm/Gguf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "engine/common/Error.h"

namespace engine::gguf {

namespace {

constexpr uint32_t kMagic = 0x46554747; // "GGUF"
constexpr uint32_t kMaxDims = 4;
constexpr int kMaxNesting = 4;

class Cursor {
public:
    Cursor(const uint8_t *p, size_t size) : m_p(p), m_size(size) {}

    size_t pos() const { return m_pos; }
    size_t left() const { return m_size - m_pos; }

    void need(uint64_t n, const std::string &what) const
    {
        if (n > left())
            throw Error("GGUF file is truncated (" + what + ")");
    }

    template <class T> T read(const std::string &what)
    {
        need(sizeof(T), what);
        T v;
        std::memcpy(&v, m_p + m_pos, sizeof(T));
        m_pos += sizeof(T);
        return v;
    }

    const uint8_t *here() const { return m_p + m_pos; }
    void skip(uint64_t n, const std::string &what)
    {
        need(n, what);
        m_pos += size_t(n);
    }

    std::string str(const std::string &what)
    {
        const uint64_t len = read<uint64_t>(what);
        need(len, what);
        std::string s(reinterpret_cast<const char *>(m_p + m_pos), size_t(len));
        m_pos += size_t(len);
        return s;
    }

private:
    const uint8_t *m_p;
    size_t m_size;
    size_t m_pos = 0;
};

// Smallest encoded size of a value of the type, to bound array counts by the bytes left.
uint64_t minSize(ValueType t)
{
    switch (t) {
    case ValueType::UInt8: case ValueType::Int8: case ValueType::Bool: return 1;
    case ValueType::UInt16: case ValueType::Int16: return 2;
    case ValueType::UInt32: case ValueType::Int32: case ValueType::Float32: return 4;
    case ValueType::UInt64: case ValueType::Int64: case ValueType::Float64: return 8;
    case ValueType::String: return 8;
    case ValueType::Array: return 12;
    }
    return 1;
}

bool knownType(uint32_t t) { return t <= 12; }

// The alignment the scalars in a tensor's blocks need: 4 for floats, 2 for halves; a block's
// size is a multiple of it.
uint64_t scalarAlignment(const TensorTypeInfo &t)
{
    uint64_t a = 1;
    while (a < 4 && t.blockBytes % int64_t(a * 2) == 0)
        a *= 2;
    return a;
}

void readScalar(Cursor &c, ValueType t, Value &v, const std::string &what)
{
    switch (t) {
    case ValueType::UInt8: v.i = c.read<uint8_t>(what); break;
    case ValueType::Int8: v.i = c.read<int8_t>(what); break;
    case ValueType::UInt16: v.i = c.read<uint16_t>(what); break;
    case ValueType::Int16: v.i = c.read<int16_t>(what); break;
    case ValueType::UInt32: v.i = c.read<uint32_t>(what); break;
    case ValueType::Int32: v.i = c.read<int32_t>(what); break;
    case ValueType::UInt64: v.i = int64_t(c.read<uint64_t>(what)); break;
    case ValueType::Int64: v.i = c.read<int64_t>(what); break;
    case ValueType::Float32: v.f = c.read<float>(what); break;
    case ValueType::Float64: v.f = c.read<double>(what); break;
    case ValueType::Bool: {
        const uint8_t b = c.read<uint8_t>(what);
        if (b > 1)
            throw Error("GGUF file has a bad boolean (" + what + ")");
        v.i = b;
        break;
    }
    case ValueType::String: v.s = c.str(what); break;
    case ValueType::Array: break;
    }
    if (t == ValueType::Float32 || t == ValueType::Float64)
        v.i = v.f >= -9.2e18 && v.f <= 9.2e18 ? int64_t(v.f) : 0; // NaN and huge values have none
    else
        v.f = double(v.i);
}

void readValue(Cursor &c, ValueType t, Value &v, const std::string &what, int depth)
{
    v.type = t;
    if (t != ValueType::Array) {
        readScalar(c, t, v, what);
        return;
    }
    if (depth >= kMaxNesting)
        throw Error("GGUF file nests arrays too deeply (" + what + ")");
    const uint32_t et = c.read<uint32_t>(what);
    if (!knownType(et))
        throw Error("GGUF file has an unknown array element type " + std::to_string(et) + " (" + what + ")");
    v.elementType = ValueType(et);
    v.count = c.read<uint64_t>(what);
    if (v.count > c.left() / minSize(v.elementType))
        throw Error("GGUF file has an array longer than the file (" + what + ")");
    v.elements = c.here();
    switch (v.elementType) {
    case ValueType::String:
        for (uint64_t k = 0; k < v.count; ++k)
            c.skip(c.read<uint64_t>(what), what);
        break;
    case ValueType::Bool:
    case ValueType::Array:
        // Checked element by element; nothing of them is kept.
        for (uint64_t k = 0; k < v.count; ++k) {
            Value e;
            readValue(c, v.elementType, e, what, depth + 1);
        }
        break;
    default:
        c.skip(v.count * minSize(v.elementType), what); // within the file: checked above
        break;
    }
}

} // namespace

bool isIntegerType(ValueType t)
{
    switch (t) {
    case ValueType::UInt8: case ValueType::Int8: case ValueType::UInt16: case ValueType::Int16:
    case ValueType::UInt32: case ValueType::Int32: case ValueType::UInt64: case ValueType::Int64:
        return true;
    default:
        return false;
    }
}

bool isNumberType(ValueType t)
{
    return isIntegerType(t) || t == ValueType::Float32 || t == ValueType::Float64;
}

bool Value::isInteger() const { return isIntegerType(type); }

bool Value::isNumber() const { return isNumberType(type); }

int64_t Value::integerAt(uint64_t k) const
{
    if (type != ValueType::Array || !isIntegerType(elementType) || k >= count)
        throw Error("GGUF array element " + std::to_string(k) + " is not an integer");
    const size_t width = size_t(minSize(elementType));
    Cursor c(elements + k * width, width);
    Value e;
    readScalar(c, elementType, e, "array element");
    return e.i;
}

double Value::numberAt(uint64_t k) const
{
    if (type != ValueType::Array || !isNumberType(elementType) || k >= count)
        throw Error("GGUF array element " + std::to_string(k) + " is not a number");
    const size_t width = size_t(minSize(elementType));
    Cursor c(elements + k * width, width);
    Value e;
    readScalar(c, elementType, e, "array element");
    return e.f;
}

int64_t TensorInfo::elements() const
{
    int64_t n = 1;
    for (int64_t d : dims)
        n *= d;
    return n;
}

int64_t TensorInfo::rows() const
{
    int64_t n = 1;
    for (size_t k = 1; k < dims.size(); ++k)
        n *= dims[k];
    return n;
}

std::unique_ptr<File> File::open(const std::string &path)
{
    std::unique_ptr<File> f(new File);
    f->m_path = path;
    f->m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f->m_fd < 0)
        throw Error("cannot open model file " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(f->m_fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw Error("model file " + path + " is not a regular file");
    f->m_size = size_t(st.st_size);
    if (f->m_size < 24)
        throw Error("model file " + path + " is too small to be a GGUF file");
    void *p = mmap(nullptr, f->m_size, PROT_READ, MAP_PRIVATE, f->m_fd, 0);
    if (p == MAP_FAILED)
        throw Error("cannot map model file " + path + ": " + std::strerror(errno));
    f->m_base = static_cast<const uint8_t *>(p);
    f->parse();
    return f;
}

File::~File()
{
    if (m_base)
        munmap(const_cast<uint8_t *>(m_base), m_size);
    if (m_fd >= 0)
        ::close(m_fd);
}

void File::parse()
{
    Cursor c(m_base, m_size);
    if (c.read<uint32_t>("magic") != kMagic)
        throw Error("not a GGUF file (bad magic): " + m_path);
    m_version = c.read<uint32_t>("version");
    if (m_version != 2 && m_version != 3)
        throw Error("unsupported GGUF version " + std::to_string(m_version));
    const uint64_t tensorCount = c.read<uint64_t>("tensor count");
    const uint64_t kvCount = c.read<uint64_t>("metadata count");
    // Each key-value pair takes at least 8 + 4 + 1 bytes, each tensor info 8 + 4 + 4 + 8.
    if (kvCount > c.left() / 13)
        throw Error("GGUF file claims more metadata than it holds (" + std::to_string(kvCount) + " entries)");
    if (tensorCount > c.left() / 24)
        throw Error("GGUF file claims more tensors than it holds (" + std::to_string(tensorCount) + ")");

    for (uint64_t k = 0; k < kvCount; ++k) {
        const std::string what = "metadata entry " + std::to_string(k);
        std::string key = c.str(what);
        const uint32_t t = c.read<uint32_t>(what);
        if (!knownType(t))
            throw Error("GGUF metadata '" + key + "' has an unknown value type " + std::to_string(t));
        Value v;
        readValue(c, ValueType(t), v, "metadata '" + key + "'", 0);
        if (!m_meta.emplace(key, std::move(v)).second)
            throw Error("GGUF metadata key '" + key + "' appears twice");
    }

    if (const Value *a = find("general.alignment")) {
        if (!a->isInteger())
            throw Error("GGUF file has a bad alignment (not an integer)");
        if (a->i <= 0 || a->i > (1 << 20) || (a->i & (a->i - 1)) != 0)
            throw Error("GGUF file has a bad alignment (" + std::to_string(a->i) + ", not a power of two up to 2^20)");
        m_alignment = uint64_t(a->i);
    }

    m_tensors.reserve(size_t(tensorCount));
    for (uint64_t k = 0; k < tensorCount; ++k) {
        TensorInfo ti;
        ti.name = c.str("tensor info " + std::to_string(k));
        const std::string what = "tensor '" + ti.name + "'";
        const uint32_t nd = c.read<uint32_t>(what);
        if (nd == 0 || nd > kMaxDims)
            throw Error("GGUF " + what + " has " + std::to_string(nd) + " dimensions");
        uint64_t elements = 1;
        for (uint32_t d = 0; d < nd; ++d) {
            const uint64_t dim = c.read<uint64_t>(what);
            if (dim == 0 || dim > (uint64_t(1) << 40) || elements > (uint64_t(1) << 50) / dim)
                throw Error("GGUF " + what + " has a bad shape");
            elements *= dim;
            ti.dims.push_back(int64_t(dim));
        }
        const uint32_t rawType = c.read<uint32_t>(what);
        const auto info = tensorTypeInfo(rawType);
        if (!info)
            throw Error("GGUF " + what + " has an unknown type " + std::to_string(rawType));
        ti.type = info->type;
        ti.offset = c.read<uint64_t>(what);
        const auto rb = rowBytes(ti.type, ti.dims[0]);
        if (!rb)
            throw Error("GGUF " + what + " has rows of " + std::to_string(ti.dims[0]) + " elements, not whole " +
                        info->name + " blocks");
        const uint64_t rows = elements / uint64_t(ti.dims[0]);
        if (*rb != 0 && rows > std::numeric_limits<uint64_t>::max() / *rb)
            throw Error("GGUF " + what + " is too large");
        ti.bytes = size_t(rows * *rb);
        if (ti.offset % m_alignment != 0)
            throw Error("GGUF " + what + " is not aligned");
        // Tensors are read in place, through pointers to their scalars.
        if (m_alignment < scalarAlignment(*info))
            throw Error("GGUF file has a bad alignment (" + std::to_string(m_alignment) + ", below the " +
                        std::to_string(scalarAlignment(*info)) + " that " + what + " of type " + info->name +
                        " needs)");
        if (!m_tensorIndex.emplace(ti.name, m_tensors.size()).second)
            throw Error("GGUF tensor '" + ti.name + "' appears twice");
        m_tensors.push_back(std::move(ti));
    }

    const uint64_t dataStart = (uint64_t(c.pos()) + m_alignment - 1) / m_alignment * m_alignment;
    if (dataStart > m_size && !m_tensors.empty())
        throw Error("GGUF file is truncated (no tensor data)");
    const uint64_t dataSize = dataStart <= m_size ? m_size - dataStart : 0;
    for (auto &ti : m_tensors) {
        if (ti.offset > dataSize || ti.bytes > dataSize - ti.offset)
            throw Error("GGUF file is truncated (tensor '" + ti.name + "' ends past the end of the file)");
        ti.data = m_base + dataStart + ti.offset;
    }
}

void File::releasePages(const TensorInfo &t) const
{
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (uintptr_t(t.data) + page - 1) / page * page;
    const uintptr_t end = (uintptr_t(t.data) + t.bytes) / page * page;
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
}

const Value *File::find(const std::string &key) const
{
    auto it = m_meta.find(key);
    return it == m_meta.end() ? nullptr : &it->second;
}

const TensorInfo *File::tensor(const std::string &name) const
{
    auto it = m_tensorIndex.find(name);
    return it == m_tensorIndex.end() ? nullptr : &m_tensors[it->second];
}

std::optional<std::string> File::string(const std::string &key) const
{
    const Value *v = find(key);
    if (!v)
        return std::nullopt;
    if (v->type != ValueType::String)
        throw Error("GGUF metadata '" + key + "' is not a string");
    return v->s;
}

std::optional<int64_t> File::integer(const std::string &key) const
{
    const Value *v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->isInteger())
        throw Error("GGUF metadata '" + key + "' is not an integer");
    return v->i;
}

std::optional<double> File::number(const std::string &key) const
{
    const Value *v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->isNumber())
        throw Error("GGUF metadata '" + key + "' is not a number");
    return v->f;
}

std::optional<bool> File::boolean(const std::string &key) const
{
    const Value *v = find(key);
    if (!v)
        return std::nullopt;
    if (v->type != ValueType::Bool)
        throw Error("GGUF metadata '" + key + "' is not a boolean");
    return v->i != 0;
}

} // namespace engine::gguf
