/*
 * Writes small GGUF files into a temporary directory, opens them with gguf::File::open() and
 * checks what comes back. GgufWriter makes the valid files; most broken ones are put together with
 * Bytes, since they need counts, lengths and types that contradict the data. The tests pin down
 * three rules: looking up an absent name gives an empty result, asking for the wrong type throws,
 * and a malformed file is refused by open() with an engine::Error that names the cause.
 */
#include "engine/common/Error.h"
#include "engine/llm/Gguf.h"
#include "engine/llm/ModelFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>

using namespace engine;
using namespace testmodels;

namespace {

// Copies the strings, because the callback gets only views. emplace_back is needed here:
// std::string does not convert from string_view implicitly.
std::vector<std::string> stringsOf(const gguf::Value &v)
{
    std::vector<std::string> out;
    v.forEachString([&](uint64_t, std::string_view s) { out.emplace_back(s); });
    return out;
}

// Reads through integerAt() index by index, so the widening from the stored width to 64 bits is
// tested along with the values.
std::vector<int64_t> integersOf(const gguf::Value &v)
{
    std::vector<int64_t> out;
    for (uint64_t k = 0; k < v.count; ++k)
        out.push_back(v.integerAt(k));
    return out;
}

std::vector<double> numbersOf(const gguf::Value &v)
{
    std::vector<double> out;
    for (uint64_t k = 0; k < v.count; ++k)
        out.push_back(v.numberAt(k));
    return out;
}

} // namespace

TEST(GgufReader, ReadsEveryValueTypeAndTensor)
{
    // Declared before the opened file and so destroyed after it: the file is released while its
    // directory object still exists.
    TempDir dir;
    GgufWriter w;
    Bytes b;
    // The values are picked to expose a wrong width or sign: 0xFE is 254 as an unsigned byte but
    // -2 as a signed one, 60000 and 4000000000 do not fit the signed types of their size, and 1 <<
    // 40 is lost if cut to 32 bits.
    w.rawValue("u8", U8, {200});
    w.rawValue("i8", I8, {0xFE});
    w.rawValue("u16", U16, Bytes().put<uint16_t>(60000).b);
    w.rawValue("i16", I16, Bytes().put<int16_t>(-300).b);
    w.u32("u32", 4000000000u);
    w.i32("i32", -7);
    w.f32("f32", 0.5f);
    w.boolean("bool", true);
    // A hex escape swallows all hex digits that follow it, so the character after \xA9 must not be
    // one; l is fine.
    w.str("str", "h\xC3\xA9llo");
    w.rawValue("u64", U64, Bytes().put<uint64_t>(1ull << 40).b);
    w.rawValue("i64", I64, Bytes().put<int64_t>(-(1ll << 40)).b);
    w.rawValue("f64", F64, Bytes().put<double>(2.25).b);
    // The empty string in the middle checks that a length of zero does not shift the string after
    // it.
    w.strings("strs", {"a", "", "ccc"});
    w.ints("ints", {1, -2, 3});
    w.floats("floats", {1.5f, -2.5f});
    // An array is stored as a 32-bit element type, a 64-bit count and then the bare elements
    // without padding.
    w.rawValue("bytes", ARR, Bytes().put<uint32_t>(U8).put<uint64_t>(3).put<uint8_t>(7).put<uint8_t>(0).put<uint8_t>(255).b);
    w.rawValue("halves", ARR, Bytes().put<uint32_t>(I16).put<uint64_t>(2).put<int16_t>(-300).put<int16_t>(5).b);
    // Each inner array has its own type and count, so the outer elements differ in size and can
    // only be passed by reading each inner header.
    w.rawValue("nested", ARR, Bytes().put<uint32_t>(ARR).put<uint64_t>(2)
                                  .put<uint32_t>(U8).put<uint64_t>(1).put<uint8_t>(9)
                                  .put<uint32_t>(STR).put<uint64_t>(1).str("x").b);
    // The reader takes the alignment from this key, so it has to agree with the 64 given to
    // build(). Without the key GGUF uses 32.
    w.u32("general.alignment", 64);
    w.tensorF32("vec", {4}, {1, 2, 3, 4});
    // A row of 64 values takes two blocks of 32 values and 34 bytes each, so 68 bytes a row and
    // 204 for the three rows.
    w.tensorAs("mat", {64, 3}, TensorType::Q8_0, std::vector<float>(192, 0.25f));
    const std::string path = dir.file("all.gguf");
    GgufWriter::write(path, w.build(3, 64));

    auto f = gguf::File::open(path);
    EXPECT_EQ(f->version(), 3u);
    EXPECT_EQ(f->alignment(), 64u);
    EXPECT_EQ(f->integer("u8"), 200);
    EXPECT_EQ(f->integer("i8"), -2);
    EXPECT_EQ(f->integer("u16"), 60000);
    EXPECT_EQ(f->integer("i16"), -300);
    EXPECT_EQ(f->integer("u32"), 4000000000ll);
    EXPECT_EQ(f->integer("i32"), -7);
    // Exact comparison works because 0.5, like 2.25 below, has an exact binary form.
    EXPECT_EQ(f->number("f32"), 0.5);
    EXPECT_EQ(f->boolean("bool"), true);
    EXPECT_EQ(f->string("str"), "h\xC3\xA9llo");
    EXPECT_EQ(f->integer("u64"), 1ll << 40);
    EXPECT_EQ(f->integer("i64"), -(1ll << 40));
    EXPECT_EQ(f->number("f64"), 2.25);
    EXPECT_EQ(stringsOf(*f->find("strs")), (std::vector<std::string>{"a", "", "ccc"}));
    EXPECT_EQ(integersOf(*f->find("ints")), (std::vector<int64_t>{1, -2, 3}));
    EXPECT_EQ(numbersOf(*f->find("floats")), (std::vector<double>{1.5, -2.5}));
    EXPECT_EQ(integersOf(*f->find("halves")), (std::vector<int64_t>{-300, 5}));
    // Arrays stay in the file in their stored width: a byte array is its bytes.
    const gguf::Value &bytes = *f->find("bytes");
    EXPECT_EQ(integersOf(bytes), (std::vector<int64_t>{7, 0, 255}));
    EXPECT_EQ(bytes.elements[2], 255);
    // The array has three elements, so 3 is the first index out of range.
    EXPECT_THROW(bytes.numberAt(3), Error);
    EXPECT_THROW(f->find("strs")->integerAt(0), Error);
    // Arrays of arrays are checked and skipped: what follows them reads as it should.
    const gguf::Value &nested = *f->find("nested");
    EXPECT_EQ(nested.elementType, gguf::ValueType::Array);
    // Counts the inner arrays, not the values inside them.
    EXPECT_EQ(nested.count, 2u);
    EXPECT_FALSE(f->integer("absent"));
    EXPECT_THROW(f->integer("str"), Error);
    EXPECT_THROW(f->string("u8"), Error);

    const auto *vec = f->tensor("vec");
    ASSERT_TRUE(vec);
    EXPECT_EQ(vec->type, TensorType::F32);
    // Checks the address in memory, not just the offset in the file, because the floats are read
    // in place.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vec->data) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<const float *>(vec->data)[3], 4.0f);
    const auto *mat = f->tensor("mat");
    ASSERT_TRUE(mat);
    EXPECT_EQ(mat->dims, (std::vector<int64_t>{64, 3}));
    EXPECT_EQ(mat->bytes, 3u * 2 * 34);
    float row[64];
    // Skips two rows of 68 bytes and decodes the third, whose last value lies at the far end of
    // the tensor. The tolerance allows for what quantization rounds off.
    dequantizeRow(mat->type, mat->data + 2 * 68, row, 64);
    EXPECT_NEAR(row[63], 0.25f, 1e-3);
    EXPECT_FALSE(f->tensor("other"));
}

// Version 2 is the oldest one accepted: the broken files below include a version 1 that must be
// refused.
TEST(GgufReader, ReadsVersion2)
{
    TempDir dir;
    GgufWriter w;
    w.str("general.architecture", "llama");
    w.tensorF32("t", {2, 2}, {1, 2, 3, 4});
    GgufWriter::write(dir.file("v2.gguf"), w.build(2));
    auto f = gguf::File::open(dir.file("v2.gguf"));
    EXPECT_EQ(f->version(), 2u);
    EXPECT_EQ(f->tensor("t")->rows(), 2);
}

// Found by fuzzing: a float value beyond the 64-bit integer range (or NaN) was converted to
// an integer as it was read (undefined behaviour); it stays a number that no integer look-up
// accepts.
TEST(GgufReader, FloatsOutsideTheIntegerRangeStayNumbers)
{
    TempDir dir;
    GgufWriter w;
    // Far above the largest 64-bit integer, which is about 9.2e18.
    w.f32("big", 7.5e26f);
    w.rawValue("nan", F64, Bytes().put<double>(std::nan("")).b);
    w.floats("floats", {-1e30f, 2.0f});
    GgufWriter::write(dir.file("f.gguf"), w.build());
    auto f = gguf::File::open(dir.file("f.gguf"));
    EXPECT_FLOAT_EQ(float(*f->number("big")), 7.5e26f);
    EXPECT_TRUE(std::isnan(*f->number("nan")));
    // The expected value passes through float as well, since -1e30f widened to double differs from
    // the double nearest to -1e30.
    EXPECT_EQ(numbersOf(*f->find("floats")), (std::vector<double>{double(-1e30f), 2.0}));
}

// Every broken file gives an engine::Error whose message says what is wrong.
TEST(GgufReader, RejectsBrokenFiles)
{
    TempDir dir;
    // The magic, a 32-bit version and two 64-bit counts make 24 bytes. put() without an explicit
    // type takes its width from the argument, so the parameter types here fix the layout.
    auto header = [](uint32_t version, uint64_t tensors, uint64_t kvs) {
        Bytes b;
        b.put<uint32_t>(0x46554747).put(version).put(tensors).put(kvs);
        return b;
    };
    // Builds a file with one tensor whose shape, type or offset the caller can get wrong one at a
    // time. An ndims other than 0 is written in place of the real number of dimensions. The data
    // after the padding is all zeros.
    auto withTensor = [&](std::vector<uint64_t> dims, uint32_t type, uint64_t offset, size_t dataBytes,
                          uint32_t ndims = 0) {
        Bytes b = header(3, 1, 0);
        b.str("t").put<uint32_t>(ndims ? ndims : uint32_t(dims.size()));
        for (uint64_t d : dims)
            b.put(d);
        b.put(type).put(offset);
        b.pad(32);
        b.b.resize(b.b.size() + dataBytes);
        return b.b;
    };
    // The 32 values need 128 bytes as F32 and less in the other types used, so 256 bytes of data
    // are plenty and the alignment is the one thing left to refuse.
    auto alignedTensor = [&](uint32_t alignment, uint32_t type) {
        Bytes b = header(3, 1, 1);
        b.str("general.alignment").put<uint32_t>(U32).put(alignment);
        b.str("t").put<uint32_t>(1).put<uint64_t>(32).put(type).put<uint64_t>(0);
        b.pad(32);
        b.b.resize(b.b.size() + 256);
        return b.b;
    };
    GgufWriter good;
    good.str("general.architecture", "llama");
    good.strings("names", {"a", "b"});
    good.tensorF32("t", {8}, std::vector<float>(8, 1.0f));
    const auto goodBytes = good.build();

    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        // A fragment of the expected text. It proves that the file failed for the intended reason
        // and not in some other check.
        const char *message;
    };
    // Counts such as 2 to the 60th cannot be reserved or looped over, so they must be refused
    // against the size of the file. Two dimensions of 2 to the 40th multiply to 2 to the 80th,
    // which wraps to 0 in 64 bits and would pass for an empty tensor. 40 values do not fill whole
    // blocks of 32, offset 4 is not a multiple of 32, and 64 floats need 256 bytes where 128
    // follow.
    std::vector<Case> cases = {
        {"bad magic", Bytes().put<uint32_t>(0x12345678).put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(0).b, "bad magic"},
        {"version 1", header(1, 0, 0).b, "version 1"},
        {"version 4", header(4, 0, 0).b, "version 4"},
        {"too small", {'G', 'G', 'U', 'F'}, "too small"},
        {"metadata count", header(3, 0, 1ull << 60).b, "more metadata"},
        {"tensor count", header(3, 1ull << 60, 0).b, "more tensors"},
        {"key length", [&] { Bytes b = header(3, 0, 1); b.put<uint64_t>(1ull << 62); b.b.resize(b.b.size() + 16); return b.b; }(), "truncated"},
        {"value type", [&] { Bytes b = header(3, 0, 1); b.str("k").put<uint32_t>(13).put<uint32_t>(0); return b.b; }(), "unknown value type"},
        {"array count", [&] { Bytes b = header(3, 0, 1); b.str("k").put<uint32_t>(ARR).put<uint32_t>(U32).put<uint64_t>(1ull << 40); b.b.resize(b.b.size() + 8); return b.b; }(), "array longer"},
        {"array type", [&] { Bytes b = header(3, 0, 1); b.str("k").put<uint32_t>(ARR).put<uint32_t>(99).put<uint64_t>(0); return b.b; }(), "unknown array element type"},
        {"nesting", [&] { Bytes b = header(3, 0, 1); b.str("k").put<uint32_t>(ARR); for (int i = 0; i < 6; ++i) b.put<uint32_t>(ARR).put<uint64_t>(1); b.b.resize(b.b.size() + 16); return b.b; }(), "too deeply"},
        {"bad bool", [&] { Bytes b = header(3, 0, 1); b.str("k").put<uint32_t>(BOOL).put<uint8_t>(7); b.b.resize(b.b.size() + 8); return b.b; }(), "bad boolean"},
        {"duplicate key", [&] { Bytes b = header(3, 0, 2); b.str("k").put<uint32_t>(U8).put<uint8_t>(1).str("k").put<uint32_t>(U8).put<uint8_t>(2); return b.b; }(), "appears twice"},
        {"alignment", [&] { Bytes b = header(3, 0, 1); b.str("general.alignment").put<uint32_t>(U32).put<uint32_t>(48); return b.b; }(), "bad alignment (48, not a power of two"},
        // Tensors are read in place: their floats and halves must be aligned.
        {"alignment 2 for F32", alignedTensor(2, 0), "bad alignment (2, below the 4 that tensor 't' of type F32 needs)"},
        {"alignment 1 for F16", alignedTensor(1, 1), "bad alignment (1, below the 2 that tensor 't' of type F16 needs)"},
        {"alignment 2 for Q4_1", alignedTensor(2, 3), "below the 4"},
        {"no dims", withTensor({}, 0, 0, 64, 0), "0 dimensions"},
        {"five dims", withTensor({1, 1, 1, 1, 1}, 0, 0, 64), "5 dimensions"},
        {"zero dim", withTensor({4, 0}, 0, 0, 64), "bad shape"},
        {"huge dims", withTensor({1ull << 40, 1ull << 40}, 0, 0, 64), "bad shape"},
        {"tensor type", withTensor({4}, 77, 0, 64), "unknown type 77"},
        {"partial block", withTensor({40}, 8, 0, 64), "not whole"},
        {"misaligned", withTensor({4}, 0, 4, 64), "not aligned"},
        {"past the end", withTensor({64}, 0, 0, 128), "past the end"},
        {"offset past the end", withTensor({4}, 0, 1ull << 40, 64), "past the end"},
        {"duplicate tensor", [&] { Bytes b = header(3, 2, 0); for (int i = 0; i < 2; ++i) b.str("t").put<uint32_t>(1).put<uint64_t>(4).put<uint32_t>(0).put<uint64_t>(0); b.pad(32); b.b.resize(b.b.size() + 32); return b.b; }(), "appears twice"},
    };
    // Cutting a good file anywhere before its data ends is also an error.
    for (size_t cut : {size_t(50), size_t(80), goodBytes.size() - 40, goodBytes.size() - 1})
        cases.push_back({"cut", std::vector<uint8_t>(goodBytes.begin(), goodBytes.begin() + long(cut)), "truncated"});
    // Thirty bytes leave 6 after the 24-byte header, too few for the entries it promises, so the
    // count check refuses the file before an entry is read.
    cases.push_back({"cut in the header", std::vector<uint8_t>(goodBytes.begin(), goodBytes.begin() + 30), "more metadata"});

    for (const auto &c : cases) {
        const std::string path = dir.file("broken.gguf");
        GgufWriter::write(path, c.bytes);
        try {
            gguf::File::open(path);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Error &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    EXPECT_THROW(gguf::File::open(dir.file("missing.gguf")), Error);
    // On Linux a directory can be opened for reading, so a successful open alone does not mean
    // there is a file to read.
    EXPECT_THROW(gguf::File::open("/tmp"), Error);
}
