#pragma once
// The engine behind Engine: weights, scratch buffers and the stages of a transcription
// (internal: tests and the engine use it).
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engine/whisper/DenseProduct.h"
#include "engine/whisper/GgmlFile.h"
#include "engine/whisper/Mel.h"
#include "engine/whisper/Tokens.h"
#include "engine/whisper/WhisperEngine.h"
#include "engine/whisper/WhisperWeights.h"

namespace engine {
class ThreadPool;
}

namespace engine::whisper {

struct DecodeResult {
    std::vector<int32_t> tokens; // sampled tokens, without the closing eot
    double sumLogprob = 0;
    double avgLogprob = 0;
    double noSpeechProb = 0;
    double compression = 0;
    bool shortLoop = false; // a short run of tokens repeated over most of the text
    bool overlong = false;  // ended by the token budget, not by the end of text
    float temperature = 0;
    std::string text;
};

// What a window's audio says on its own, whatever the prompt: the no-speech probability after
// the start token alone, and whether its loudest stretch is far below the recording's.
struct WindowAudio {
    double noSpeechProb = 0;
    bool quiet = false;
};

// One window's tokens cut into timed segments, each with its tokens, and how many frames the
// next window starts after this one's start.
struct WindowSegments {
    std::vector<Segment> segments;
    std::vector<std::vector<int32_t>> tokens;
    int64_t advance = 0;
};

class Loudness;

class Transcriber final : public Engine {
public:
    Transcriber(const std::string &path, const EngineOptions &options);

    std::vector<Segment> transcribe(const float *samples, std::size_t count) override;
    bool isMultilingual() const override { return m_sp.multilingual; }
    EngineStats lastStats() const override { return m_stats; }

    // For tests: the encoder's output (n_audio_ctx x n_audio_state) for one mel window
    // (n_mels x 3000), and the decoder's logits after the given tokens (on that window).
    std::vector<float> encoderStates(const float *melWindow);
    std::vector<float> decoderLogits(const std::vector<int32_t> &tokens);
    const SpecialTokens &specials() const { return m_sp; }
    const Hparams &hparams() const { return m_hp; }
    // Decoding at temperature 0 only (no fallback), to compare tokens with other runtimes.
    void setGreedyOnly(bool on) { m_greedyOnly = on; }
    // Of the last transcription: the probability of every language token (first window),
    // and the tokens of the segments kept, timestamps included.
    const std::vector<float> &languageProbs() const { return m_languageProbs; }
    const std::vector<int32_t> &lastTokens() const { return m_lastTokens; }

private:
    const TensorView &tensor(const std::string &name, std::initializer_list<int64_t> shape) const;
    std::vector<float> floats(const std::string &name, std::initializer_list<int64_t> shape) const;
    const float *floatsOrMapped(const std::string &name, std::initializer_list<int64_t> shape,
                                std::vector<float> &store) const;
    Linear linear(const std::string &name, int64_t out, int64_t in, bool bias) const;
    Norm norm(const std::string &name, int64_t d) const;

    // Y = X W^T + b, then the epilogue: none, GELU, added into Y, written into Y by panels of
    // 16 columns, (columns / 16, n, 16) (the attention's values), or into half in half
    // precision (Y unused). Add, Panels and Half make the product in tmp first.
    enum class Epilogue { None, Gelu, Add, Panels, Half };
    void apply(const Linear &l, const float *x, int64_t n, float *y, Epilogue ep, float *tmp,
               uint16_t *half = nullptr);
    // Several products over the same rows x (as wide as each l's input), each as apply does
    // it; one job of the pool where they can share one.
    struct Product {
        const Linear *l;
        float *y;
        Epilogue ep;
        float *tmp = nullptr;
        uint16_t *half = nullptr;
    };
    void applyAll(std::initializer_list<Product> products, const float *x, int64_t n);

    // Multi-head attention: Q is n x d, K and V are m x d (row strides d); V by panels of 16
    // columns (Epilogue::Panels) where valuePanels(d / heads), causalBase < 0 there.
    // causalBase >= 0: query i sees keys 0..causalBase + i only.
    void attention(const float *q, int64_t n, const float *k, const float *v, int64_t m, int heads, int64_t d,
                   int64_t causalBase, float *out);

    static bool valuePanels(int64_t dh);
    int threadsFor(int64_t work) const;
    // The encoder's output into m_h, and every decoder layer's cross-attention keys and values.
    void encode(const float *melWindow);
    // Decoder attention of n query rows over m half-precision key and value rows;
    // causalBase >= 0: query i sees keys 0..causalBase + i only.
    void halfAttention(const float *q, int64_t n, const uint16_t *k, const uint16_t *v, int64_t m,
                       int64_t causalBase, float *out);
    // Runs the decoder on tokens at positions pos.., appending to the key-value cache; writes
    // the logits of the listed positions (relative to the batch) into logits.
    void decodeStep(const int32_t *tokens, int64_t n, int64_t pos, const std::vector<int64_t> &want,
                    std::vector<float> &logits);

    // The decoder's logits after the start token alone (no prompt) on the window encoded last.
    std::vector<float> startLogits();
    // From those logits: the likeliest language token (every language's probability into
    // m_languageProbs), and the no-speech probability.
    int32_t detectLanguage(const std::vector<float> &startLogits);
    double noSpeechProb(const std::vector<float> &startLogits) const;
    // At most maxTokens sampled tokens (and never past the sample length).
    DecodeResult decodeOnce(const std::vector<int32_t> &initial, int64_t sotIndex, float temperature, int maxTokens,
                            std::mt19937 &rng);
    bool judgedSilent(const DecodeResult &r, const WindowAudio &audio, const std::vector<int32_t> &prompt) const;
    DecodeResult decodeWithFallback(const std::vector<int32_t> &prompt, const WindowAudio &audio, int maxTokens,
                                    std::mt19937 &rng);
    void filterLogits(float *logits, const std::vector<int32_t> &sampled);
    // What the window encoded last says on its own (samples: count in all); the language
    // detected from it into m_language when asked.
    WindowAudio hearWindow(const Loudness &loudness, int64_t seek, int64_t frames, size_t count,
                           bool detectLanguageHere);
    // The sampled tokens of the window at seek (frames long) as segments.
    WindowSegments segmentWindow(const std::vector<int32_t> &tokens, int64_t seek, int64_t frames) const;

    GgmlFile m_file;
    Hparams m_hp;
    SpecialTokens m_sp;
    std::vector<int32_t> m_suppress;
    int m_threads;
    MelPadding m_padding;
    int32_t m_desktopLanguage; // language index, -1: none
    bool m_greedyOnly = false;
    ThreadPool &m_pool;
    MelFrontEnd m_mel;

    WhisperWeights m_w;

    // Scratch, sized at load. The encoder's rows and the decoder's rows share one arena.
    std::vector<float> m_arena;
    float *m_x = nullptr;  // (audio context, audio state): the residual stream
    float *m_h = nullptr;  // (audio context, audio state): normed rows, attention output, the encoder's output
    float *m_q = nullptr;  // (audio context, audio state): queries, then a product's rows before they are added
    float *m_kv = nullptr; // (2, audio context, audio state): keys and values; (kMlpRows, 4 * audio state): MLP rows
    float *m_dx = nullptr; // (batch, text state): the decoder's residual stream
    float *m_dh = nullptr; // (batch, text state): normed rows
    float *m_dq = nullptr; // (batch, text state): queries, then a product's rows before they are added
    float *m_da = nullptr; // (batch, text state): attention output, keys or values before the cache
    float *m_df = nullptr; // (batch, 4 * text state): the MLP's rows; keys and values of a short batch
    static constexpr int64_t kMlpRows = 750; // encoder rows per MLP product: half the audio context
    // Cross-attention keys and values, half precision: (text layers) x (audio context, text state).
    std::vector<std::vector<uint16_t>> m_crossK, m_crossV;
    // Self-attention cache, half precision: keys then values, each (text layers, text context, text state).
    std::vector<uint16_t> m_selfCache;
    uint16_t *m_selfK = nullptr, *m_selfV = nullptr;
    std::vector<float> m_valuePanels; // (audio context, audio state): the encoder's values in panels of 16 columns
    std::vector<float> m_scores; // (pool threads, max(audio context, text context)): one attention row each
    DenseScratch m_dense;        // denseProduct's operands, packed or widened
    int64_t m_maxBatch = 0; // decoder rows of one batch at most
    int32_t m_language = -1;
    std::vector<float> m_languageProbs;
    std::vector<int32_t> m_lastTokens;

    EngineStats m_stats;
    std::mutex m_busy;
};

} // namespace engine::whisper
