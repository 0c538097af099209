// Peak memory of loading a chat model whose file carries a large metadata array, which the
// loader does not use. Run under /usr/bin/time -v and read "Maximum resident set size":
//   llm_metadata_memory MODEL.gguf OUT.gguf ENTRIES   writes MODEL with a uint8 array of ENTRIES
//   llm_metadata_memory OUT.gguf                      loads OUT (tokenizer, template, weights)
#include "engine/common/Error.h"
#include "engine/llm/ChatModel.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

template <class T> void put(std::string &b, T v) { b.append(reinterpret_cast<const char *>(&v), sizeof v); }

// Puts the array first among the metadata. Its encoded size is made a multiple of 32 (the
// files' alignment), so every later offset moves by whole alignment units and the rest of the
// file is copied as it is.
int addArray(const char *in, const char *out, uint64_t entries)
{
    std::ifstream src(in, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
    if (file.size() < 24 || file.compare(0, 4, "GGUF") != 0) {
        std::fprintf(stderr, "%s is not a GGUF file\n", in);
        return 1;
    }
    const std::string key = "quillmere.bench.padding";
    const uint64_t fixed = 8 + key.size() + 4 + 4 + 8;
    entries += (32 - (fixed + entries) % 32) % 32;
    std::string entry;
    put<uint64_t>(entry, key.size());
    entry += key;
    put<uint32_t>(entry, 9); // array
    put<uint32_t>(entry, 0); // of uint8
    put<uint64_t>(entry, entries);
    uint64_t kvs;
    std::memcpy(&kvs, file.data() + 16, 8);
    ++kvs;
    std::memcpy(file.data() + 16, &kvs, 8);
    std::ofstream dst(out, std::ios::binary);
    dst.write(file.data(), 24).write(entry.data(), std::streamsize(entry.size()));
    const std::vector<char> bytes(1 << 20, 1);
    for (uint64_t left = entries; left;) {
        const uint64_t n = std::min<uint64_t>(left, bytes.size());
        dst.write(bytes.data(), std::streamsize(n));
        left -= n;
    }
    dst.write(file.data() + 24, std::streamsize(file.size() - 24));
    std::printf("%s: %llu array entries, %llu bytes\n", out, (unsigned long long)entries,
                (unsigned long long)(file.size() + entry.size() + entries));
    return dst ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4)
        return addArray(argv[1], argv[2], std::strtoull(argv[3], nullptr, 10));
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODEL.gguf OUT.gguf ENTRIES | %s FILE.gguf\n", argv[0], argv[0]);
        return 2;
    }
    try {
        const auto model = engine::llm::ChatModel::load(argv[1], engine::llm::LoadOptions{1, 256});
        std::printf("loaded %s (%s)\n", argv[1], model->architecture().c_str());
    } catch (const engine::Error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
