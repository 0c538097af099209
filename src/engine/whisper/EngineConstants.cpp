/*
 * Normalises activation rows and offers two small filters, one for token lists and one for
 * strings. None keeps state between calls, so pool threads can run layerNorm on separate row
 * ranges at once.
 */
#include "engine/whisper/EngineConstants.h"

#include <cmath>

namespace engine::whisper {

void layerNorm(const float *x, int64_t n, int64_t d, const Norm &nrm, float *y)
{
    for (int64_t i = 0; i < n; ++i) {
        const float *xi = x + i * d;
        float *yi = y + i * d;
        // Double sums keep rounding from building up over a long row.
        double mean = 0;
        for (int64_t j = 0; j < d; ++j)
            mean += xi[j];
        mean /= double(d);
        double var = 0;
        for (int64_t j = 0; j < d; ++j) {
            const double t = xi[j] - mean;
            var += t * t;
        }
        var /= double(d);
        // kLnEps keeps a constant row finite: its variance is 0, so the outputs are just nrm.b.
        const float inv = float(1.0 / std::sqrt(var + kLnEps));
        const float m = float(mean);
        for (int64_t j = 0; j < d; ++j)
            yi[j] = (xi[j] - m) * inv * nrm.g[size_t(j)] + nrm.b[size_t(j)];
    }
}

std::vector<int32_t> textTokens(const std::vector<int32_t> &tokens, int32_t timestampBegin)
{
    std::vector<int32_t> text;
    std::copy_if(tokens.begin(), tokens.end(), std::back_inserter(text), [&](int32_t t) { return t < timestampBegin; });
    return text;
}

std::string trim(const std::string &s)
{
    const char *ws = " \t\r\n\f\v";
    const size_t b = s.find_first_not_of(ws);
    // Empty or all-whitespace input stops here, so the search from the end always finds a
    // character.
    if (b == std::string::npos)
        return {};
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

} // namespace engine::whisper
