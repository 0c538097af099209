/*
 * Checks the resampler and the hotkey labels through their plain inputs and outputs. Rows of two
 * tables feed parameterized gtest suites, whose bodies make one call and compare the result with
 * the row. Two further tests cover input too long for a table, where the sample count and the
 * value range are checked instead of each value. The tests share no state, so they can run alone
 * or in any order.
 */
#include "platform/HotkeyLabel.h"
#include "providers/Resample.h"

#include <gtest/gtest.h>

#include <ostream>

#include <vector>

using quillmere::hotkeyLabel;
using quillmere::resample;

namespace {

struct ResampleCase {
    const char *name;
    std::vector<float> input;
    double from;
    double to;
    std::vector<float> expected;
};

// gtest finds this overload by argument type and prints the row's name in a failure, instead of
// the bytes of the struct.
[[maybe_unused]] void PrintTo(const ResampleCase &c, std::ostream *os) { *os << c.name; }

class Resampling : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(Resampling, MatchesTheTable)
{
    const ResampleCase &c = GetParam();
    // The comparison is exact, with no tolerance, so a row needs values that the float arithmetic
    // hits precisely.
    EXPECT_EQ(resample(c.input, c.from, c.to), c.expected);
}

// Expected lengths are the input count times to / from, rounded down: one sample from 48000 to
// 16000 gives 0.33, hence nothing. Output i reads input position i * from / to. For 1 to 4 that is
// 0, 0.25, 0.5 and so on, and positions past the last sample repeat it, hence the four trailing
// 4s. The row with a 0.5 Hz difference skips this: the formula would leave two samples, yet all
// three come back.
INSTANTIATE_TEST_SUITE_P(
    Table, Resampling,
    ::testing::Values(
        ResampleCase{"upsampleHoldsLast", {0, 1}, 1, 2, {0, 0.5f, 1, 1}},
        ResampleCase{"downsample", {0, 1, 2, 3}, 2, 1, {0, 2}},
        ResampleCase{"singleSampleDoubled", {0.3f}, 8000, 16000, {0.3f, 0.3f}},
        ResampleCase{"underOneHertzUnchanged", {0.1f, 0.2f, 0.3f}, 16000.5, 16000, {0.1f, 0.2f, 0.3f}},
        ResampleCase{"tooShortForOneOutput", {0.5f}, 48000, 16000, {}},
        ResampleCase{"targetZero", {1, 2, 3}, 1, 0, {}},
        ResampleCase{"emptyInput", {}, 48000, 16000, {}},
        ResampleCase{"interpolatesQuarters", {0, 4}, 1, 4, {0, 1, 2, 3, 4, 4, 4, 4}}),
    [](const auto &info) { return std::string(info.param.name); });

// The counterpart of the 0.5 Hz row: at a full hertz the input may no longer pass through, which
// the size shows, 16001 in and 16000 out.
TEST(Resampling, OneHertzDifferenceIsResampled)
{
    const std::vector<float> input(16001, 0.5f);
    const std::vector<float> out = resample(input, 16001, 16000);
    EXPECT_EQ(out.size(), 16000u);
}

TEST(Resampling, CommonDeviceRatesGiveOneSecondAt16kHz)
{
    for (const double rate : {48000.0, 44100.0}) {
        std::vector<float> input(static_cast<std::size_t>(rate));
        // A ramp from 0 to 0.99 that starts over every 100 samples. Interpolating between
        // neighbours can't leave that range, so a value outside 0 to 1 means a read or a weight
        // went wrong.
        for (std::size_t i = 0; i < input.size(); ++i)
            input[i] = float(i % 100) / 100.0f;
        const std::vector<float> out = resample(input, rate, 16000);
        EXPECT_EQ(out.size(), 16000u) << rate;
        for (const float v : out)
            ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
    }
}

struct LabelCase {
    long long code;
    const char *label;
};

[[maybe_unused]] void PrintTo(const LabelCase &c, std::ostream *os) { *os << c.code; }

class HotkeyLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(HotkeyLabels, NameTheKey)
{
    EXPECT_EQ(hotkeyLabel(GetParam().code), QString::fromUtf8(GetParam().label));
}

// Besides the named keys, the rows pin the fallback "Key <code>": 57 lies among named codes, -2 is
// next to the special -1, and 9000000000 doesn't fit in 32 bits, so a narrowed code would show a
// different number.
INSTANTIATE_TEST_SUITE_P(Table, HotkeyLabels,
                         ::testing::Values(LabelCase{54, "Right Super"}, LabelCase{55, "Left Super"},
                                           LabelCase{56, "Left Shift"}, LabelCase{58, "Left Alt"},
                                           LabelCase{59, "Left Control"}, LabelCase{60, "Right Shift"},
                                           LabelCase{61, "Right Alt"}, LabelCase{62, "Right Control"},
                                           LabelCase{63, "fn"}, LabelCase{-1, "None"}, LabelCase{57, "Key 57"},
                                           LabelCase{-2, "Key -2"}, LabelCase{0, "Key 0"},
                                           LabelCase{9000000000LL, "Key 9000000000"}));

} // namespace
