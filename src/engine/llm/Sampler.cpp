#include "engine/llm/Sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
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
    // no most likely token then, and no distribution to draw from. One pass in eight lanes,
    // which vectorises, for the largest value and whether all are finite (x - x is 0 for a
    // finite x, NaN otherwise); the first offender is named after it.
    const float *l = logits.data();
    const size_t count = logits.size();
    constexpr size_t kLanes = 8;
    float top[kLanes], zero[kLanes] = {};
    std::fill(top, top + kLanes, l[0]);
    size_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        for (size_t k = 0; k < kLanes; ++k) {
            top[k] = l[i + k] > top[k] ? l[i + k] : top[k];
            zero[k] += l[i + k] - l[i + k];
        }
    for (; i < count; ++i) {
        top[0] = l[i] > top[0] ? l[i] : top[0];
        zero[0] += l[i] - l[i];
    }
    float mx = top[0];
    bool finite = true;
    for (size_t k = 0; k < kLanes; ++k) {
        mx = top[k] > mx ? top[k] : mx;
        finite &= zero[k] == 0.0f;
    }
    if (!finite)
        for (i = 0; i < count; ++i)
            if (!std::isfinite(l[i]))
                throw Error("the model produced invalid numbers (" + std::string(std::isnan(l[i]) ? "NaN" : "infinity") +
                            "); its file may be damaged");
    // The first of the largest, as a scan keeping the best so far would pick.
    const auto best = std::find(logits.begin(), logits.end(), mx);
    if (!(m_temperature > 0))
        return int32_t(best - logits.begin());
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
