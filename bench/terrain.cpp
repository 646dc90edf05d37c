#include "terrain.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// splitmix64: small, fast and the same everywhere.
struct random_source {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [-1, 1).
    double centred() { return (double)(next() >> 11) * 0x1p-52 - 1.0; }
    // Uniform in [0, 1), as a float.
    float unit() { return (float)(next() >> 40) * 0x1p-24f; }
};

// Features are at most this wide: beyond it the relief repeats its
// character, so that every size has the same detail per pixel and costs the
// encoder the same per pixel.
constexpr uint32_t widest_feature = 1024;

// Diamond-square on a grid of (2^k + 1)^2 points covering side x side, with
// the displacement halving at each level (Hurst exponent 1), started from
// random heights every widest_feature points.
std::vector<float> fractal(uint32_t side, uint64_t seed)
{
    uint32_t n = 1;
    while (n < side)
        n *= 2;
    const size_t stride = (size_t)n + 1, start = std::min(n, widest_feature);
    std::vector<double> h(stride * stride, 0.0);
    random_source random{seed};
    auto at = [&](size_t x, size_t y) -> double & { return h[y * stride + x]; };
    for (size_t y = 0; y < stride; y += start)
        for (size_t x = 0; x < stride; x += start)
            at(x, y) = random.centred();
    double amplitude = 1.0;
    for (size_t step = start; step > 1; step /= 2, amplitude *= 0.5) {
        size_t half = step / 2;
        for (size_t y = half; y < stride; y += step)  // diamond: square centres
            for (size_t x = half; x < stride; x += step)
                at(x, y) = (at(x - half, y - half) + at(x + half, y - half) +
                            at(x - half, y + half) + at(x + half, y + half)) /
                               4 +
                           amplitude * random.centred();
        for (size_t y = 0; y < stride; y += half) {  // square: edge midpoints
            for (size_t x = (y / half) % 2 == 0 ? half : 0; x < stride; x += step) {
                double sum = 0;
                int neighbours = 0;
                if (x >= half)
                    sum += at(x - half, y), neighbours++;
                if (x + half < stride)
                    sum += at(x + half, y), neighbours++;
                if (y >= half)
                    sum += at(x, y - half), neighbours++;
                if (y + half < stride)
                    sum += at(x, y + half), neighbours++;
                at(x, y) = sum / neighbours + amplitude * random.centred();
            }
        }
    }
    // A fixed scale rather than the image's own extremes: a larger image
    // reaches further out, and scaling by its extremes would flatten its
    // detail. The heights stay within +-3 (the corners within +-1, the
    // displacements add up to less than 2) and in practice within +-2;
    // the rare ones beyond are clipped.
    std::vector<float> out((size_t)side * side);
    for (size_t y = 0; y < side; y++)
        for (size_t x = 0; x < side; x++)
            out[y * side + x] = (float)std::min(1.0, std::max(0.0, 0.5 + at(x, y) / 4));
    return out;
}

}  // namespace

std::vector<float> make_heights(const std::string &kind, uint32_t side, uint64_t seed)
{
    const size_t count = (size_t)side * side;
    if (kind == "terrain")
        return fractal(side, seed);
    if (kind == "metres") {
        std::vector<float> v = fractal(side, seed);
        for (float &x : v)
            x = 100.0f + 2400.0f * x;
        return v;
    }
    if (kind == "rough") {
        std::vector<float> v(count);
        random_source random{seed};
        for (float &x : v)
            x = random.unit();
        return v;
    }
    if (kind == "flat")
        return std::vector<float>(count, 0.5f);
    return {};
}

int write_raw(const std::string &path, const std::vector<float> &values)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        return 0;
    }
    std::vector<unsigned char> bytes(values.size() * 4);
    for (size_t i = 0; i < values.size(); i++) {
        uint32_t bits;
        memcpy(&bits, &values[i], 4);
        for (int b = 0; b < 4; b++)
            bytes[4 * i + b] = (unsigned char)(bits >> (8 * b));
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = fclose(f) == 0 && ok;
    if (!ok)
        perror(path.c_str());
    return ok ? 1 : 0;
}
