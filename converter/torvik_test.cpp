#include "torvik.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(OutputName, DerivedFromTheInputName)
{
    const struct {
        const char *input, *output;
    } cases[] = {
        {"x.raw", "x.png"},
        {"data/map.r32", "data/map.png"},
        {"x", "x.png"},
        {"x.f", "x.f.png"},
        {"x.tiff", "x.tiff.png"},
        {"x.", "x..png"},
        {"a.b/cde", "a.b/cde.png"},
        {"x.png", "x.png"},
        {".abc", ".png"},
        // The extension is looked for in the last path component only.
        {"./ab", "./ab.png"},
        {"d.x/a", "d.x/a.png"},
        {"../up.dir/tile", "../up.dir/tile.png"},
        {"/abs/a.b/c.r32", "/abs/a.b/c.png"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.output, derive_output_name(c.input)) << c.input;
}

float from_bits(uint32_t bits)
{
    float v;
    memcpy(&v, &bits, 4);
    return v;
}

TEST(Quantize, TableOfValuesAndWarnings)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float value;
        uint16_t sample;
        const char *warning;
    } cases[] = {
        {0.0f, 0, ""},
        {-0.0f, 0, ""},
        {0x1p-17f, 0, ""},
        {0x1.fffffep-17f, 0, ""},  // the formula alone would give 1
        {0x1p-16f, 1, ""},
        {0.25f, 16384, ""},
        {0.5f, 32768, ""},
        {1.0f / 3.0f, 21845, ""},
        {0.999f, 65470, ""},
        {0x1.fffep-1f, 65535, ""},
        {1.0f, 65535, ""},
        {-0.25f, 0, "\nWARNING : number 7 Float underflow : -0.250000\n"},
        {-1e-30f, 0, "\nWARNING : number 7 Float underflow : -0.000000\n"},
        {1.5f, 65535, "\nWARNING : number 7 Float overflow  : 1.500000\n"},
        {0x1.000002p0f, 65535, "\nWARNING : number 7 Float overflow  : 1.000000\n"},
        {inf, 65535, "\nWARNING : number 7 Float overflow  : inf\n"},
        {-inf, 0, "\nWARNING : number 7 Float underflow : -inf\n"},
        {nan, 0, "\nWARNING : number 7 Float underflow : nan\n"},
    };
    for (const auto &c : cases) {
        uint16_t sample = 0;
        std::string err = capture(stderr, [&] { sample = quantize_sample(c.value, 7); });
        EXPECT_EQ(c.sample, sample) << c.value;
        EXPECT_EQ(c.warning, err) << c.value;
    }
    // Element indices are 64-bit in the warnings too.
    EXPECT_EQ("\nWARNING : number 5000000000 Float overflow  : 2.000000\n",
              capture(stderr, [] { quantize_sample(2.0f, 5000000000); }));
}

// floor(65536 v + 0.5) in integers: v = m * 2^e, so the value is
// (m * 2^(e+17) + 1) / 2 rounded down.
uint16_t expected_sample(uint32_t bits)
{
    int biased = (int)(bits >> 23);
    uint64_t m = bits & 0x7fffff;
    if (biased != 0)
        m |= 0x800000;
    int shift = (biased == 0 ? 1 : biased) - 150 + 17;
    uint64_t twice = shift >= 0 ? (m << shift) + 1 : (m + (1ull << (-shift - 1)) * 2) >> -shift;
    return (uint16_t)(twice >> 1);
}

TEST(Quantize, EveryValueOfTheScaledRangeMatchesAnIntegerFormula)
{
    // Every float from 2^-16 up to 1 - 2^-16, then all below it and above.
    const uint32_t low = 0x37800000, high = 0x3f7fff00;
    ASSERT_EQ(0x1p-16f, from_bits(low));
    ASSERT_EQ(0x1.fffep-1f, from_bits(high));
    uint32_t mismatches = 0, first_bad = 0;
    for (uint32_t bits = low; bits <= high; bits++) {
        if (quantize_sample(from_bits(bits), 0) != expected_sample(bits) && mismatches++ == 0)
            first_bad = bits;
    }
    EXPECT_EQ(0u, mismatches) << "first at bits 0x" << std::hex << first_bad;

    std::mt19937 random(12345);
    for (int i = 0; i < 100000; i++) {
        uint32_t below = random() % low;
        uint32_t above = high + 1 + random() % (0x3f800000 - high);
        ASSERT_EQ(0, quantize_sample(from_bits(below), 0)) << below;
        ASSERT_EQ(65535, quantize_sample(from_bits(above), 0)) << above;
    }
}

// A stream holding exactly the given bytes.
FILE *stream_of(const std::string &bytes)
{
    FILE *f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

struct load_result {
    int status;
    std::vector<uint16_t> samples;
    float smallest, largest;
    std::string err;
};

load_result load(const std::string &bytes, int64_t count)
{
    load_result r;
    r.samples.assign((size_t)count + 4, 0xdead);
    FILE *f = stream_of(bytes);
    r.err = capture(stderr, [&] {
        r.status = load_image(f, count, r.samples.data(), &r.smallest, &r.largest);
    });
    fclose(f);
    return r;
}

std::string progress(std::initializer_list<int> percents)
{
    std::string s;
    for (int p : percents)
        s += "\rLoading image " + std::to_string(p) + "%";
    return s;
}

TEST(Load, FillsSamplesWithProgressAndRange)
{
    load_result r = load(float_bytes({0.0f, 0.25f, 0.5f, 1.0f}), 4);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(progress({0, 25, 50, 75}), r.err);
    EXPECT_EQ((std::vector<uint16_t>{0, 16384, 32768, 65535, 0xdead}),
              std::vector<uint16_t>(r.samples.begin(), r.samples.begin() + 5));
    EXPECT_EQ(0.0f, r.smallest);
    EXPECT_EQ(1.0f, r.largest);
}

TEST(Load, WarningFollowsTheProgressLineOfItsElement)
{
    std::vector<float> values(16, 0.5f);
    values[7] = 1.5f;
    load_result r = load(float_bytes(values), 16);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(progress({0, 6, 12, 18, 25, 31, 37, 43}) +
                  "\nWARNING : number 7 Float overflow  : 1.500000\n" +
                  progress({50, 56, 62, 68, 75, 81, 87, 93}),
              r.err);
    EXPECT_EQ(65535, r.samples[7]);
    EXPECT_EQ(1.5f, r.largest);
}

TEST(Load, ProgressLinesAreBoundedToAHundred)
{
    std::string err = load(float_bytes(std::vector<float>(10000, 0.5f)), 10000).err;
    std::string expected;
    for (int i = 0; i < 100; i++)
        expected += progress({i * 101 * 100 / 10000});
    EXPECT_EQ(expected, err);
}

TEST(Load, RangeKeepsTheFirstOfEqualValuesAndIgnoresNaN)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    load_result ties = load(float_bytes({-0.0f, 0.0f, 0.0f, -0.0f}), 4);
    EXPECT_TRUE(std::signbit(ties.largest));
    EXPECT_TRUE(std::signbit(ties.smallest));

    load_result with_nan = load(float_bytes({nan, 0.75f, nan, 0.25f}), 4);
    EXPECT_EQ(0, with_nan.status);
    EXPECT_EQ(0.25f, with_nan.smallest);
    EXPECT_EQ(0.75f, with_nan.largest);
    EXPECT_EQ(0, with_nan.samples[0]);

    load_result all_nan = load(float_bytes({nan, nan, nan, nan}), 4);
    EXPECT_TRUE(std::isnan(all_nan.smallest));
    EXPECT_TRUE(std::isnan(all_nan.largest));
}

TEST(Load, StreamLongerOrShorterThanCounted)
{
    const std::string four = float_bytes({0.1f, 0.2f, 0.3f, 0.4f});
    const struct {
        std::string bytes;
        int64_t count;
        int status;
        std::string err;
    } cases[] = {
        // One whole element more than counted: reported when it is read.
        {four + float_bytes({0.5f}), 4, 9,
         progress({0, 25, 50, 75}) + "\nERROR : file is larger than expected!"},
        // A partial element more is not an element.
        {four + "xyz", 4, 0, progress({0, 25, 50, 75})},
        {four, 5, 10, progress({0, 20, 40, 60}) + "\nERROR : File is not with expected size!\n"},
        {four.substr(0, 14), 4, 10,
         progress({0, 25, 50}) + "\nERROR : File is not with expected size!\n"},
        {"", 1, 10, "\nERROR : File is not with expected size!\n"},
    };
    for (const auto &c : cases) {
        load_result r = load(c.bytes, c.count);
        EXPECT_EQ(c.status, r.status) << c.bytes.size() << " bytes, count " << c.count;
        EXPECT_EQ(c.err, r.err) << c.bytes.size() << " bytes, count " << c.count;
    }
}

}  // namespace
