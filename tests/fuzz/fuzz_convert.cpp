// libFuzzer target for the conversion path: loading, quantising, writing
// the PNG and reading it back with libpng. The input's first byte gives the
// width (1 to 255; 0 asks write_png for a width libpng refuses), the second
// tells the loader to expect one element fewer, as many, or one more than
// the rest holds; the rest is the raw input.
#include "loader.h"
#include "png_writer.h"
#include "test_support.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The sample each value must become, by the rules rather than the code.
uint16_t rule_sample(float v)
{
    if (!(v >= 0x1p-16f))
        return 0;
    if (v > 0x1.fffep-1f)
        return 65535;
    return (uint16_t)std::floor(65536.0 * v + 0.5);
}

// One folder for the whole fuzzing process; TMPDIR on tmpfs keeps the
// writer's fsync cheap.
const std::string &output_name()
{
    static scoped_temp_dir *dir = new scoped_temp_dir;
    static const std::string name = *dir / "out.png";
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t width = data[0];
    const int skew = data[1] % 3 - 1;
    const uint8_t *raw = data + 2;
    const size_t raw_size = size - 2;
    const int64_t elements = (int64_t)(raw_size / 4);
    const int64_t count = elements + skew;
    if (count < 1)
        return 0;

    std::vector<uint16_t> samples((size_t)count + 1, 0xbeef);
    FILE *in = fmemopen(const_cast<uint8_t *>(raw), raw_size, "rb");
    if (raw_size == 0)
        in = fopen("/dev/null", "rb");  // fmemopen refuses an empty buffer
    require(in != nullptr);
    float smallest, largest;
    int status = load_image(in, count, samples.data(), &smallest, &largest);
    fclose(in);
    require(samples[(size_t)count] == 0xbeef);  // nothing past the buffer
    require(status == (skew < 0 ? 9 : skew > 0 ? 10 : 0));
    if (status != 0)
        return 0;

    float low = NAN, high = NAN;
    for (int64_t i = 0; i < count; i++) {
        float v;
        memcpy(&v, raw + 4 * i, 4);
        require(samples[(size_t)i] == rule_sample(v));
        if (std::isnan(v))
            continue;
        // The first of equal values stays (0 and -0).
        if (std::isnan(low) || v < low)
            low = v;
        if (std::isnan(high) || v > high)
            high = v;
    }
    require(memcmp(&low, &smallest, 4) == 0 && memcmp(&high, &largest, 4) == 0);

    const std::string &name = output_name();
    unlink(name.c_str());
    if (width == 0) {
        require(write_png(name.c_str(), samples.data(), 0, (uint32_t)count) == 0);
        require(access(name.c_str(), F_OK) != 0);
        return 0;
    }
    if (count % width != 0)
        return 0;
    const uint32_t height = (uint32_t)(count / width);
    require(write_png(name.c_str(), samples.data(), width, height) == 1);
    png_file png = read_png(name);
    require(png.error.empty() && png.crc_ok);
    require(png.width == width && png.height == height && png.bit_depth == 16 &&
            png.color_type == 0);
    samples.pop_back();
    require(png.samples == samples);
    return 0;
}
