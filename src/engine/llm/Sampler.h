#pragma once
// Temperature and top-p (nucleus) sampling with a seedable generator.
#include <cstdint>
#include <random>
#include <vector>

namespace engine::llm {

class Sampler {
public:
    // temperature <= 0 picks the most likely token; seed 0 draws a random seed.
    Sampler(float temperature, float topP, uint64_t seed);
    // Throws engine::Error when a logit is NaN or infinite.
    int32_t sample(const std::vector<float> &logits);

private:
    float m_temperature, m_topP;
    std::mt19937_64 m_gen;
    std::vector<std::pair<float, int32_t>> m_probs;
};

} // namespace engine::llm
