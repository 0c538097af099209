#pragma once
// Reader of GGUF files (versions 2 and 3): metadata, tensor infos and the mapped tensor data.
// Everything read from the file is checked before use; problems throw engine::Error.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/TensorType.h"

namespace engine::gguf {

enum class ValueType : uint32_t {
    UInt8 = 0, Int8 = 1, UInt16 = 2, Int16 = 3, UInt32 = 4, Int32 = 5, Float32 = 6,
    Bool = 7, String = 8, Array = 9, UInt64 = 10, Int64 = 11, Float64 = 12,
};

struct Value {
    ValueType type = ValueType::UInt8;
    // Scalars: integers in i (u64 values above INT64_MAX keep their bits), floats in f.
    int64_t i = 0;
    double f = 0;
    std::string s;
    // Arrays: element type and count. The elements stay in the mapped file, in their stored
    // width, and are read on demand; arrays of arrays are checked, and their elements not kept.
    ValueType elementType = ValueType::UInt8;
    uint64_t count = 0;
    const uint8_t *elements = nullptr;

    bool isInteger() const;
    bool isNumber() const;
    // Element k (< count) of an integer or a number array, as for scalars.
    int64_t integerAt(uint64_t k) const;
    double numberAt(uint64_t k) const;
    // Calls f(index, text) on each element of a string array, in order; the views point into
    // the mapped file.
    template <class F> void forEachString(F &&f) const
    {
        const uint8_t *p = elements;
        for (uint64_t k = 0; type == ValueType::Array && elementType == ValueType::String && k < count; ++k) {
            uint64_t len;
            std::memcpy(&len, p, sizeof len);
            f(k, std::string_view(reinterpret_cast<const char *>(p + sizeof len), size_t(len)));
            p += sizeof len + len;
        }
    }
};

bool isIntegerType(ValueType t);
bool isNumberType(ValueType t);

struct TensorInfo {
    std::string name;
    TensorType type = TensorType::F32;
    std::vector<int64_t> dims; // dims[0] varies fastest (the row length)
    uint64_t offset = 0;       // from the start of the data section
    size_t bytes = 0;
    const uint8_t *data = nullptr;

    int64_t elements() const;
    int64_t rows() const; // product of dims[1..]
};

class File {
public:
    static std::unique_ptr<File> open(const std::string &path);
    ~File();
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    uint32_t version() const { return m_version; }
    uint64_t alignment() const { return m_alignment; }
    const std::map<std::string, Value> &metadata() const { return m_meta; }
    const std::vector<TensorInfo> &tensors() const { return m_tensors; }
    size_t fileSize() const { return m_size; }

    const Value *find(const std::string &key) const;
    // Gives the memory of a tensor's whole pages back (its data stays readable: a later read
    // maps them in again), for tensors that a copy of their own has replaced.
    void releasePages(const TensorInfo &t) const;
    const TensorInfo *tensor(const std::string &name) const;

    // Typed look-ups; a present key of the wrong type is an error, an absent one gives none.
    std::optional<std::string> string(const std::string &key) const;
    std::optional<int64_t> integer(const std::string &key) const;
    std::optional<double> number(const std::string &key) const;
    std::optional<bool> boolean(const std::string &key) const;

private:
    File() = default;
    void parse();

    std::string m_path;
    const uint8_t *m_base = nullptr;
    size_t m_size = 0;
    int m_fd = -1;
    uint32_t m_version = 0;
    uint64_t m_alignment = 32;
    std::map<std::string, Value> m_meta;
    std::vector<TensorInfo> m_tensors;
    std::map<std::string, size_t> m_tensorIndex;
};

} // namespace engine::gguf
