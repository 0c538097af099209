#include "engine/llm/Sampler.h"
#include "engine/common/Error.h"

#include <gtest/gtest.h>

#include <cmath>

using engine::llm::Sampler;

TEST(Sampler, GreedyAtZeroTemperatureAndNarrowTopP)
{
    const std::vector<float> logits = {0.0f, 3.0f, 2.9f, -1.0f};
    Sampler greedy(0.0f, 1.0f, 1);
    Sampler nucleus(1.0f, 0.3f, 1); // the top token alone holds more than 30 %
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(greedy.sample(logits), 1);
        EXPECT_EQ(nucleus.sample(logits), 1);
    }
}

// A vocabulary-sized row: the largest value wherever it lies (first, last, in the tail past a
// multiple of eight), and the first of two equal largest ones.
TEST(Sampler, GreedyPicksTheFirstLargestAnywhereInALongRow)
{
    constexpr int kVocab = 1003;
    std::vector<float> base(kVocab);
    for (int i = 0; i < kVocab; ++i)
        base[i] = float((i * 37) % 101) * 0.01f - 3.0f;
    const struct {
        std::vector<int> at; // where the largest value goes
        int expected;
    } cases[] = {{{0}, 0}, {{kVocab - 1}, kVocab - 1}, {{1001}, 1001}, {{517}, 517},
                 {{700, 300}, 300}, {{9, 8}, 8}, {{1002, 1000}, 1000}};
    for (const auto &c : cases) {
        std::vector<float> logits = base;
        for (int at : c.at)
            logits[at] = 5.0f;
        Sampler greedy(0.0f, 1.0f, 1);
        EXPECT_EQ(greedy.sample(logits), c.expected) << "largest at " << c.at[0];
    }
}

TEST(Sampler, DrawsInProportionAndRepeatsWithTheSeed)
{
    const std::vector<float> logits = {0.0f, std::log(3.0f), -30.0f};
    Sampler a(1.0f, 1.0f, 7), b(1.0f, 1.0f, 7);
    int counts[3] = {};
    for (int i = 0; i < 4000; ++i) {
        const int32_t t = a.sample(logits);
        ASSERT_EQ(t, b.sample(logits));
        ++counts[t];
    }
    EXPECT_NEAR(counts[1] / 4000.0, 0.75, 0.03);
    EXPECT_EQ(counts[2], 0);
    // A low temperature sharpens the choice towards the top token.
    Sampler cold(0.1f, 1.0f, 7);
    int top = 0;
    for (int i = 0; i < 1000; ++i)
        top += cold.sample(logits) == 1;
    EXPECT_GT(top, 995);
}

TEST(Sampler, InvalidLogitsRaiseTheEngineErrorAtAnyTemperature)
{
    const float nan = std::nanf(""), inf = INFINITY;
    const std::vector<std::vector<float>> cases = {
        {nan, 1.0f, 2.0f}, {1.0f, 2.0f, nan}, {1.0f, inf, 0.0f}, {-inf, -inf, -inf}, {nan, nan}};
    // The same in long rows, where the scan runs in lanes: early, late, in the tail.
    std::vector<std::vector<float>> rows;
    for (int at : {0, 13, 800, 1001})
        for (float bad : {nan, inf, -inf}) {
            std::vector<float> row(1003, 0.5f);
            row[size_t(at)] = bad;
            rows.push_back(row);
        }
    for (float temperature : {0.0f, 0.1f, 1.0f})
        for (const auto &logits : rows) {
            Sampler s(temperature, 0.9f, 3);
            EXPECT_THROW(s.sample(logits), engine::Error) << "temperature " << temperature;
        }
    for (float temperature : {0.0f, 0.1f, 1.0f})
        for (const auto &logits : cases) {
            Sampler s(temperature, 0.9f, 3);
            EXPECT_THROW(s.sample(logits), engine::Error) << "temperature " << temperature;
        }
}
