#pragma once
// The weights of a Whisper model as the engine reads them (internal). Shapes are given rows
// first, in the model's own sizes: audio/text state (the width of the encoder's/decoder's rows),
// audio/text context (positions), mels (input bands), vocab (tokens). A Linear's weight stays
// in the mapped file in its stored type; biases, norms and the convolutions are float copies.
#include <cstdint>
#include <vector>

#include "engine/whisper/GgmlFile.h"

namespace engine::whisper {

// y = x W^T + b.
struct Linear {
    const TensorView *w = nullptr; // (out, in), stored type
    std::vector<float> b;          // (out); empty: no bias
    std::vector<uint16_t> panels;  // w packed for products over many rows (packDenseWeights); may be empty
};

// y = (x - mean) / sqrt(var + eps) * g + b, over one row.
struct Norm {
    std::vector<float> g, b; // (state) each
};

struct EncoderLayer {
    Norm attnLn, mlpLn;   // (audio state)
    Linear q, k, v, o;    // (audio state, audio state); k without bias
    Linear fc1;           // (4 * audio state, audio state)
    Linear fc2;           // (audio state, 4 * audio state)
};

struct DecoderLayer {
    Norm attnLn, crossLn, mlpLn; // (text state)
    Linear q, k, v, o;           // self-attention: (text state, text state); k without bias
    Linear cq, co;               // cross-attention query and output: (text state, text state)
    Linear ck, cv;               // cross-attention keys and values: (text state, audio state); ck without bias
    Linear fc1;                  // (4 * text state, text state)
    Linear fc2;                  // (text state, 4 * text state)
};

struct WhisperWeights {
    std::vector<float> conv1W; // (audio state, mels, 3): kernel 3, padding 1
    std::vector<float> conv1B; // (audio state)
    std::vector<float> conv2W; // (3, audio state, audio state): regrouped by tap; stride 2, padding 1
    std::vector<float> conv2B; // (audio state)
    const float *encPos = nullptr; // (audio context, audio state); mapped, or in encPosStore
    std::vector<EncoderLayer> enc; // (audio layers)
    Norm lnPost;                   // (audio state)

    const TensorView *tokEmb = nullptr; // (vocab, text state); also the output projection
    const float *decPos = nullptr;      // (text context, text state); mapped, or in decPosStore
    std::vector<DecoderLayer> dec;      // (text layers)
    Norm decLn;                         // (text state)

    // Float copies of the positional embeddings when the file's are not aligned floats.
    std::vector<float> encPosStore, decPosStore;
};

} // namespace engine::whisper
