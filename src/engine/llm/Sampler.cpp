#include "engine/llm/Sampler.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/common/Error.h"

namespace engine::llm {

Sampler::Sampler(float temperature, float topP, uint64_t seed)
    : m_temperature(temperature), m_topP(topP), m_gen(seed ? seed : std::random_device{}())
{
}

int32_t Sampler::sample(const std::vector<float> &logits)
{
    if (logits.empty())
        throw Error("no logits to sample from");
    // A model that overflowed or whose file is corrupt gives NaN or infinite logits: there is
    // no most likely token then, and no distribution to draw from.
    auto best = logits.begin();
    for (auto it = logits.begin(); it != logits.end(); ++it) {
        if (!std::isfinite(*it))
            throw Error("the model produced invalid numbers (" + std::string(std::isnan(*it) ? "NaN" : "infinity") +
                        "); its file may be damaged");
        if (*it > *best)
            best = it;
    }
    if (!(m_temperature > 0))
        return int32_t(best - logits.begin());
    const float mx = *best;
    m_probs.clear();
    double sum = 0;
    // Tokens more than 40 temperatures below the best weigh under e^-40 each: leave them out.
    const float floor = mx - 40.0f * m_temperature;
    for (size_t i = 0; i < logits.size(); ++i) {
        if (logits[i] < floor)
            continue;
        const float p = std::exp((logits[i] - mx) / m_temperature);
        if (p > 0) {
            m_probs.emplace_back(p, int32_t(i));
            sum += p;
        }
    }
    size_t keep = m_probs.size();
    if (m_topP < 1.0f) {
        std::sort(m_probs.begin(), m_probs.end(), [](auto &a, auto &b) { return a.first > b.first; });
        double acc = 0;
        for (size_t i = 0; i < m_probs.size(); ++i) {
            acc += m_probs[i].first;
            if (acc >= m_topP * sum) {
                keep = i + 1;
                break;
            }
        }
        sum = 0;
        for (size_t i = 0; i < keep; ++i)
            sum += m_probs[i].first;
    }
    const double r = std::uniform_real_distribution<double>(0.0, sum)(m_gen);
    double acc = 0;
    for (size_t i = 0; i < keep; ++i) {
        acc += m_probs[i].first;
        if (r < acc)
            return m_probs[i].second;
    }
    return m_probs[keep - 1].second;
}

} // namespace engine::llm
