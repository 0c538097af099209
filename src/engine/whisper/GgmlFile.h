#pragma once
// Reader of the ggml whisper ".bin" file: hyper-parameters, mel filters, vocabulary and
// tensors, checked against the file before use. The tensor data stays memory-mapped.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/common/TensorType.h"

namespace engine::whisper {

struct Hparams {
    int32_t nVocab = 0;
    int32_t nAudioCtx = 0;
    int32_t nAudioState = 0;
    int32_t nAudioHead = 0;
    int32_t nAudioLayer = 0;
    int32_t nTextCtx = 0;
    int32_t nTextState = 0;
    int32_t nTextHead = 0;
    int32_t nTextLayer = 0;
    int32_t nMels = 0;
    int32_t ftype = 0;
};

constexpr uint32_t kGgmlMagic = 0x67676d6c; // "ggml", the file's first four bytes
constexpr int32_t kMelFreqs = 201;          // mel filter columns: n_fft 400 at 16 kHz

// The hyper-parameters in the order the file stores them, each an int32.
inline constexpr int32_t Hparams::*kHparamFields[] = {
    &Hparams::nVocab,      &Hparams::nAudioCtx, &Hparams::nAudioState, &Hparams::nAudioHead,
    &Hparams::nAudioLayer, &Hparams::nTextCtx,  &Hparams::nTextState,  &Hparams::nTextHead,
    &Hparams::nTextLayer,  &Hparams::nMels,     &Hparams::ftype};

struct TensorView {
    std::string name;
    TensorType type = TensorType::F32;
    int nDims = 0;
    int64_t ne[4] = {1, 1, 1, 1}; // ne[0] is the innermost (row) length
    const uint8_t *data = nullptr;
    size_t bytes = 0;

    int64_t rows() const { return ne[1] * ne[2] * ne[3]; }
    int64_t elements() const { return ne[0] * rows(); }
};

class GgmlFile {
public:
    // Maps and parses the file. Throws engine::Error naming what is wrong.
    explicit GgmlFile(const std::string &path);
    ~GgmlFile();
    GgmlFile(const GgmlFile &) = delete;
    GgmlFile &operator=(const GgmlFile &) = delete;

    const Hparams &hparams() const { return m_hp; }
    int melCount() const { return m_melCount; }
    int melFreqs() const { return m_melFreqs; }
    const std::vector<float> &melFilters() const { return m_filters; } // melCount x melFreqs
    const std::vector<std::string> &vocab() const { return m_vocab; }  // byte strings
    const std::map<std::string, TensorView> &tensors() const { return m_tensors; }
    size_t fileSize() const { return m_size; }
    // Lets the pages that lie wholly inside t's data go from memory (read again from the file
    // if t is read later): for tensors kept in a copy of their own.
    void releasePages(const TensorView &t) const;

private:
    void parse();

    const uint8_t *m_base = nullptr;
    size_t m_size = 0;
    Hparams m_hp;
    int m_melCount = 0;
    int m_melFreqs = 0;
    std::vector<float> m_filters;
    std::vector<std::string> m_vocab;
    std::map<std::string, TensorView> m_tensors;
};

} // namespace engine::whisper
