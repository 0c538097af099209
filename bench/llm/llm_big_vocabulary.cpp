// Writes a chat model with a very large vocabulary and almost no weights (embedding length
// 2, one layer, F16), the shape of a file that costs more to hold than its size:
//   llm_big_vocabulary OUT.gguf TOKENS
// then measure it with llm_bench --model OUT.gguf (load_peak_rss_bytes against file_bytes).
#include "engine/llm/ModelFiles.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT.gguf TOKENS\n", argv[0]);
        return 2;
    }
    testmodels::ModelShape shape;
    shape.embd = 2;
    shape.heads = shape.kvHeads = 1;
    shape.ffn = 2;
    shape.layers = 1;
    shape.context = 2048;
    shape.extraTokens = std::strtoll(argv[2], nullptr, 10);
    testmodels::writeTestModel(argv[1], shape, engine::TensorType::F16, 1);
    std::printf("%s: %lld tokens, %llu bytes\n", argv[1], (long long)(shape.extraTokens),
                (unsigned long long)std::filesystem::file_size(argv[1]));
    return 0;
}
