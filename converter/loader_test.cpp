/*
 * Checks sample quantising, progress percentages and whole-image loading against fixed tables and
 * independently computed results. Floats or bit patterns become a little-endian byte string, load
 * runs load_image over a temporary stream of it with standard error captured, and the load_result
 * is compared with literals or with what reference_load works out element by element. Expected
 * samples inside the scaled range come from integer arithmetic, so the loader's float formula is
 * not checked against itself. Apart from the exhaustive sweep, which streams from memory and only
 * looks for warnings, loading messages are compared as complete strings, so their order and
 * spacing count.
 */
#include "loader.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// The rows sit on both sides of a change of percentage: 2621 * 100 = 262100 is still below 262144,
// while 2622 * 100 = 262200 has passed it. The rows built from max do the same where a plain
// 64-bit product would overflow.
TEST(Progress, PercentIsExactForEveryCount)
{
    const int64_t max = INT64_MAX;
    const struct {
        int64_t index, count, percent;
    } cases[] = {
        {0, 1, 0},
        {1, 3, 33},
        {2, 3, 66},
        {99, 100, 99},
        {2621, 262144, 0},
        {2622, 262144, 1},
        // Where index * 100 passes 2^63 and 2^64.
        {max / 100 + 1, max, 1},
        {max / 2, max, 49},
        {max / 2 + 1, max, 50},
        {max - 1, max, 99},
        {(int64_t)1 << 61, (int64_t)1 << 62, 50},
        {((int64_t)1 << 62) - 1, (int64_t)1 << 62, 99},
        {max / 100 * 33 + 1, max / 100 * 100, 33},
        {max / 100 * 33, max / 100 * 100, 33},
        {max / 100 * 33 - 1, max / 100 * 100, 32},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.percent, progress_percent(c.index, c.count)) << c.index << " of " << c.count;
}

// From 2^-17 on the bare formula already gives 1, as 65536 * 2^-17 + 0.5 = 1, so the two rows
// below 2^-16 pin the cut to 0. At the top, 1.0 would scale to 65536, which does not fit 16 bits,
// and has to give 65535 without a warning.
TEST(Quantize, TableOfValuesAndWarnings)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float value;
        uint16_t sample;
        // The complete text expected on standard error, empty where the value lies in [0, 1]. The
        // choice to warn depends on the value and not on its printed form: -1e-30 warns although
        // it prints as -0.000000.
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
    // The sign bit would land in this exponent field, so bits must belong to a non-negative float.
    // Callers also keep to the scaled range, where shift runs from -22 to -7; far smaller or
    // larger exponents would ask for shifts wider than 64 bits.
    int biased = (int)(bits >> 23);
    uint64_t m = bits & 0x7fffff;
    if (biased != 0)
        m |= 0x800000;
    // With the hidden bit in m the value is m * 2^(biased - 150), and 17 more doubles 65536 v. For
    // 0.25, biased is 125 and m is 2^23, so shift is -8, twice is (2^23 + 256) >> 8 = 32769, and
    // halving gives 16384.
    int shift = (biased == 0 ? 1 : biased) - 150 + 17;
    uint64_t twice = shift >= 0 ? (m << shift) + 1 : (m + (1ull << (-shift - 1)) * 2) >> -shift;
    return (uint16_t)(twice >> 1);
}

// A stream holding exactly the given bytes.
FILE *stream_of(const std::string &bytes)
{
    // The rewind is needed because writing leaves the position at the end, where load_image would
    // read nothing. The caller closes the stream, which also removes the temporary file.
    FILE *f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

struct load_result {
    int status;
    std::vector<uint16_t> samples;
    // Set by load_image only when status is 0; after a size error load leaves them without a
    // value, so they must not be read.
    float smallest, largest;
    std::string err;
};

// Runs load_image over bytes as if count elements had been announced; the two may disagree on
// purpose.
load_result load(const std::string &bytes, int64_t count)
{
    load_result r;
    // Four extra elements hold a marker value, so a write just past count shows up when the
    // vectors are compared.
    r.samples.assign((size_t)count + 4, 0xdead);
    FILE *f = stream_of(bytes);
    r.err = capture(stderr, [&] {
        r.status = load_image(f, count, r.samples.data(), &r.smallest, &r.largest);
    });
    fclose(f);
    return r;
}

// The sample of an element from its bits, by the table of rules: 0 below
// 2^-16 (and for NaN and negatives), 65535 above 1 - 2^-16, else the formula.
uint16_t rule_sample(uint32_t bits)
{
    float v = float_of(bits);
    // Written as a negated comparison so that NaN, for which every ordered comparison is false,
    // gives 0 here and does not reach expected_sample.
    if (!(v >= 0x1p-16f))
        return 0;
    if (v > 0x1.fffep-1f)
        return 65535;
    return expected_sample(bits);
}

TEST(Load, EveryValueOfTheScaledRangeMatchesAnIntegerFormula)
{
    // Every float from 2^-16 up to 1 - 2^-16, through the loading loop and
    // through quantize_sample, in slices of 4 Mi values.
    const uint32_t low = 0x37800000, high = 0x3f7fff00;
    ASSERT_EQ(0x1p-16f, float_of(low));
    ASSERT_EQ(0x1.fffep-1f, float_of(high));
    const uint32_t slice = 1u << 22;
    std::vector<unsigned char> bytes(4 * (size_t)slice);
    std::vector<uint16_t> samples(slice);
    uint64_t mismatches = 0;
    uint32_t first_bad = 0;
    // The range holds 0x07ffff01 values, which makes 32 slices, the last one 255 values short.
    // Buffers are reused from slice to slice, so n and not the vector size says how much of them
    // is current.
    for (uint64_t start = low; start <= high; start += slice) {
        uint32_t n = (uint32_t)std::min<uint64_t>(slice, high + 1 - start);
        for (uint32_t i = 0; i < n; i++)
            for (int b = 0; b < 4; b++)
                bytes[4 * i + b] = (unsigned char)((start + i) >> (8 * b));
        // The stream is given exactly 4 n bytes, since stale elements after a short last slice
        // would make load_image return 9.
        FILE *f = fmemopen(bytes.data(), 4 * (size_t)n, "rb");
        ASSERT_NE(nullptr, f);
        int status = -1;
        float smallest, largest;
        std::string err = capture(stderr, [&] {
            status = load_image(f, n, samples.data(), &smallest, &largest);
        });
        fclose(f);
        ASSERT_EQ(0, status);
        // Progress lines are expected in err; a warning is not, because each value swept lies
        // within [0, 1].
        ASSERT_EQ(std::string::npos, err.find("WARNING")) << err;
        for (uint32_t i = 0; i < n; i++) {
            uint32_t bits = (uint32_t)start + i;
            uint16_t want = expected_sample(bits);
            // Mismatches are counted, with the first one kept, so that over a hundred million
            // values do not each pass through an assertion. The increment runs only when one of
            // the two routes disagrees with want.
            if ((samples[i] != want || quantize_sample(float_of(bits), 0) != want) &&
                mismatches++ == 0)
                first_bad = bits;
        }
    }
    EXPECT_EQ(0u, mismatches) << "first at bits 0x" << std::hex << first_bad;

    std::mt19937 random(12345);
    for (int i = 0; i < 100000; i++) {
        // Bit patterns under low are the non-negative floats below 2^-16, zero and subnormals
        // included. Those drawn for above run from high + 1 to 0x3f800000, which is 1.0 itself, so
        // neither group prints a warning.
        uint32_t below = random() % low;
        uint32_t above = high + 1 + random() % (0x3f800000 - high);
        ASSERT_EQ(0, quantize_sample(float_of(below), 0)) << below;
        ASSERT_EQ(65535, quantize_sample(float_of(above), 0)) << above;
    }
}

// What loading must print and store, worked out element by element as a
// loop reading one element at a time would, with printf's formatting.
load_result reference_load(const std::string &bytes, int64_t count)
{
    load_result r;
    r.samples.assign((size_t)count + 4, 0xdead);
    r.smallest = r.largest = NAN;
    bool have_range = false;
    int64_t countdown = 0;
    char line[200];
    size_t whole = bytes.size() / 4;
    for (size_t index = 0; index < whole; index++) {
        // Tested before the progress line and any warning, because the surplus element must
        // produce neither: the size error directly follows the messages of the last counted
        // element.
        if ((int64_t)index >= count) {
            r.err += "\nERROR : file is larger than expected!";
            r.status = 9;
            return r;
        }
        if (countdown == 0) {
            snprintf(line, sizeof line, "\rLoading image %" PRId64 "%%",
                     (int64_t)index * 100 / count);  // small counts: no overflow
            r.err += line;
            // Counting down from count / 100 puts count / 100 + 1 elements between lines, the step
            // load_image uses. For 10000 elements that is 101; below 100 elements every element
            // gets a line.
            countdown = count / 100;
        } else {
            countdown--;
        }
        const unsigned char *b = reinterpret_cast<const unsigned char *>(bytes.data()) + 4 * index;
        uint32_t bits = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
                        (uint32_t)b[3] << 24;  // the file is little-endian on every host
        float v = float_of(bits);
        if (std::isnan(v)) {  // spelt out: MinGW's printf drops the sign of a NaN
            snprintf(line, sizeof line, "\nWARNING : number %zu Float underflow : %s\n", index,
                     std::signbit(v) ? "-nan" : "nan");
            r.err += line;
        } else if (v < 0) {
            // Negative zero is not less than 0, so it passes without a warning, as it must in the
            // loader.
            snprintf(line, sizeof line, "\nWARNING : number %zu Float underflow : %f\n", index,
                     (double)v);
            r.err += line;
        } else if (v > 1) {
            snprintf(line, sizeof line, "\nWARNING : number %zu Float overflow  : %f\n", index,
                     (double)v);
            r.err += line;
        }
        if (!std::isnan(v)) {
            // The first number that is not NaN seeds both ends, and the strict comparisons after
            // it leave equal values alone. For 0 followed by -0 the smallest therefore stays 0,
            // the sign the loader has to reproduce.
            if (!have_range)
                r.smallest = r.largest = v;
            if (v > r.largest)
                r.largest = v;
            if (v < r.smallest)
                r.smallest = v;
            have_range = true;
        }
        r.samples[index] = rule_sample(bits);
    }
    // A surplus has already returned from the loop, so this is the short case. Trailing bytes that
    // do not fill an element were dropped by the division that gave whole.
    if ((int64_t)whole != count) {
        r.err += "\nERROR : File is not with expected size!\n";
        r.status = 10;
        return r;
    }
    r.status = 0;
    return r;
}

// "" when a and b are equal, else where they part, with some context: a
// message that stays short however long the texts are.
std::string first_difference(const std::string &a, const std::string &b)
{
    if (a == b)
        return "";
    // The search stops at the shorter length, so when one text is a prefix of the other, at is
    // that length. Both substr calls then start within their strings.
    size_t at = std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin())
                    .first - a.begin();
    size_t from = at < 40 ? 0 : at - 40;
    return "at byte " + std::to_string(at) + ": expected \"" + a.substr(from, 100) +
           "\"\n got \"" + b.substr(from, 100) + "\"";
}

// The little-endian bytes of the given float bit patterns.
std::string bytes_of(const std::vector<uint32_t> &bits)
{
    std::string s;
    for (uint32_t b : bits)
        for (int i = 0; i < 4; i++)
            s += (char)(b >> (8 * i) & 0xff);
    return s;
}

std::vector<uint32_t> random_bits(size_t n, uint32_t seed, float low, float high)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(low, high);
    std::vector<uint32_t> v(n);
    for (uint32_t &b : v)
        b = bits_of(value(random));
    return v;
}

TEST(Load, MatchesALoopOverSingleElements)
{
    std::mt19937 random(2026);
    std::vector<uint32_t> any(50000), mixed = random_bits(70001, 7, 0.0f, 1.0f);
    for (uint32_t &b : any)
        b = random();
    // A warning now and then across several blocks, zeros of both signs, NaN.
    for (size_t i = 0; i < mixed.size(); i += 997)
        mixed[i] = random();
    mixed[20000] = 0x80000000;
    mixed[30000] = 0;
    // Values printf rounds at a tie, or near where the formatting changes.
    std::vector<uint32_t> edges;
    // 1/128 is 0.0078125, exactly halfway between two six-decimal texts, and 2^43 is where
    // put_fixed changes method, with the largest float below it alongside. Values in [0, 1] print
    // nothing, so the negated and the raised copies are what bring them into warnings.
    for (float v : {1.0f / 128, 3.0f / 128, 0x1p43f, 0x1.fffffep42f, 1e-7f, 5e-7f, 1.0000005f,
                    123456.5f, 1e30f, 3.4028235e38f, 1e-45f}) {
        edges.push_back(bits_of(v));
        edges.push_back(bits_of(-v));
        edges.push_back(bits_of(v + 1.0f));
    }
    edges.push_back(0x7fc00000);
    edges.push_back(0xffc00000);
    edges.push_back(0x7f800001);
    edges.push_back(0xff800000);

    // The count also sets the span length, as load_image cuts spans at progress lines. The
    // 256-element maps have a step of 3, so their first three elements share one span; inputs
    // under 100 elements are loaded one element per span.
    const struct {
        const char *what;
        std::vector<uint32_t> bits;
    } inputs[] = {
        {"any bit pattern", any},
        {"heights in metres", random_bits(40000, 3, -500.0f, 9000.0f)},
        // More warnings between two progress lines than the message buffer
        // holds.
        {"a warning at every element, 200000 of them",
         random_bits(200000, 5, 1000.0f, 9000.0f)},
        {"in range, some not", mixed},
        {"edges", edges},
        {"few elements", std::vector<uint32_t>(mixed.begin(), mixed.begin() + 37)},
        {"one element", {bits_of(-2.5f)}},
        {"only NaN", {0x7fc00000, 0xffc00001}},
        {"zero first", {0, 0x80000000, 0x3f000000, 0x80000000}},
        {"negative zero first", {0x80000000, 0xbf800000, 0}},
        // A span of several elements, -0 at one end and 0.5 at the other.
        {"negative zero first, no warning", [] {
             std::vector<uint32_t> map(256, bits_of(0.5f));
             map[0] = 0x80000000;
             return map;
         }()},
        // The first zero settles a zero end in a run that also warns.
        {"zeros of both signs beside a warning", [] {
             std::vector<uint32_t> map(256, bits_of(0.5f));
             map[0] = 0;
             map[1] = 0x80000000;
             map[2] = bits_of(2.0f);
             return map;
         }()},
        {"negative zero first beside a warning", [] {
             std::vector<uint32_t> map(256, bits_of(0.5f));
             map[0] = 0x80000000;
             map[1] = 0;
             map[2] = bits_of(2.0f);
             return map;
         }()},
        // The first zero of all in a block after one that held none.
        {"negative zero first in the second block", [] {
             // The second block starts at element 16384, so both zeros lie in it, in one span
             // without warnings. The sign must come from element 16390, found by searching that
             // span from its own start.
             std::vector<uint32_t> map(16400, bits_of(0.5f));
             map[16390] = 0x80000000;
             map[16395] = 0;
             return map;
         }()},
    };
    for (const auto &input : inputs) {
        const std::string bytes = bytes_of(input.bits);
        const int64_t n = (int64_t)input.bits.size();
        // As counted, one element more than counted, and one fewer.
        for (int64_t count : {n, n - 1, n + 1}) {
            if (count < 1)
                continue;
            // Both sides get the same bytes and count, so a size mismatch is also checked for the
            // messages printed before the error.
            load_result want = reference_load(bytes, count), got = load(bytes, count);
            SCOPED_TRACE(std::string(input.what) + ", count " + std::to_string(count));
            EXPECT_EQ(want.status, got.status);
            ASSERT_EQ("", first_difference(want.err, got.err));
            if (want.status != 0)
                continue;
            EXPECT_EQ(want.samples, got.samples);
            // Compared as bits because == would treat 0 and -0 as equal and NaN as unequal to
            // itself.
            EXPECT_EQ(bits_of(want.smallest), bits_of(got.smallest));
            EXPECT_EQ(bits_of(want.largest), bits_of(got.largest));
        }
    }
}

TEST(Load, FillsSamplesWithProgressAndRange)
{
    load_result r = load(float_bytes({0.0f, 0.25f, 0.5f, 1.0f}), 4);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(loading_progress({0, 25, 50, 75}), r.err);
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
    // With 16 elements each one has a progress line, and element 7 has 43, from 700 / 16 rounded
    // down. Its warning must come after that line and before the 50 of element 8, though the
    // loader holds warnings in a buffer.
    EXPECT_EQ(loading_progress({0, 6, 12, 18, 25, 31, 37, 43}) +
                  "\nWARNING : number 7 Float overflow  : 1.500000\n" +
                  loading_progress({50, 56, 62, 68, 75, 81, 87, 93}),
              r.err);
    EXPECT_EQ(65535, r.samples[7]);
    EXPECT_EQ(1.5f, r.largest);
}

TEST(Load, ProgressLinesAreBoundedToAHundred)
{
    std::string err = load(float_bytes(std::vector<float>(10000, 0.5f)), 10000).err;
    std::string expected;
    // The step is 10000 / 100 + 1 = 101, so the hundredth line belongs to element 99 * 101 = 9999,
    // the last one.
    for (int i = 0; i < 100; i++)
        expected += loading_progress({i * 101 * 100 / 10000});
    EXPECT_EQ(expected, err);
}

TEST(Load, RangeKeepsTheFirstOfEqualValuesAndIgnoresNaN)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first element is -0, so both ends must carry its sign, although 0 also occurs and orders
    // above it in the loader's keys.
    load_result ties = load(float_bytes({-0.0f, 0.0f, 0.0f, -0.0f}), 4);
    EXPECT_TRUE(std::signbit(ties.largest));
    EXPECT_TRUE(std::signbit(ties.smallest));

    // NaN comes first here, so a range seeded from element 0 without a check would fail.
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
         loading_progress({0, 25, 50, 75}) + "\nERROR : file is larger than expected!"},
        // A partial element more is not an element.
        {four + "xyz", 4, 0, loading_progress({0, 25, 50, 75})},
        {four, 5, 10,
         loading_progress({0, 20, 40, 60}) + "\nERROR : File is not with expected size!\n"},
        {four.substr(0, 14), 4, 10,
         loading_progress({0, 25, 50}) + "\nERROR : File is not with expected size!\n"},
        {"", 1, 10, "\nERROR : File is not with expected size!\n"},
        // Counted as exactly one block, with one element more: found only
        // by reading on past the count.
        {float_bytes(std::vector<float>(16385, 0.5f)), 16384, 9,
         loading_progress_of(16384) + "\nERROR : file is larger than expected!"},
    };
    // In the one-block case the first read fills the block exactly, which sends load_image round
    // for another read; that read returns the surplus element. The 14-byte case holds three whole
    // elements and two spare bytes, hence three progress lines before the error.
    for (const auto &c : cases) {
        load_result r = load(c.bytes, c.count);
        EXPECT_EQ(c.status, r.status) << c.bytes.size() << " bytes, count " << c.count;
        EXPECT_EQ(c.err, r.err) << c.bytes.size() << " bytes, count " << c.count;
    }
}

}  // namespace
