#include "torvik.h"

#include "cmdline.h"
#include "identity.h"
#include "platform.h"
#include "png_writer.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <sys/types.h>

#if defined(__clang__)
#define TOOLCHAIN "clang " __clang_version__
#elif defined(__GNUC__)
#define TOOLCHAIN "g++ " __VERSION__
#else
#define TOOLCHAIN "an unnamed C++ compiler"
#endif

// "%u" stores an unsigned int into height and width, which are judged as
// signed: a parameter of 2^31 or more counts as negative.
static_assert(sizeof(int) == 4, "height and width are 32-bit");

static int help_flag, verbose_flag, version_flag, height_given, width_given;
static int height, width;

static const cmdoption options[] = {
    {CMD_NOSHORT, "help", &help_flag, CMD_NOARG, nullptr, nullptr},
    {'v', "verbose", &verbose_flag, CMD_NOARG, nullptr, nullptr},
    {'V', "version", &version_flag, CMD_NOARG, nullptr, nullptr},
    {'h', "height", &height_given, CMD_REQARG, "%u", &height},
    {'w', "width", &width_given, CMD_REQARG, "%u", &width},
};

namespace {
struct file_closer {
    void operator()(FILE *file) const { fclose(file); }
};
struct free_deleter {
    void operator()(void *p) const { free(p); }
};
}  // namespace

std::string derive_output_name(const char *input)
{
    std::string name = input;
    size_t base = name.find_last_of(path_separators);
    base = base == std::string::npos ? 0 : base + 1;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot >= base && name.size() - dot == 4)
        name.replace(dot + 1, 3, "png");
    else
        name += ".png";
    return name;
}

static inline float float_of(uint32_t bits)
{
    float value;
    memcpy(&value, &bits, 4);
    return value;
}

static inline uint32_t bits_of(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return bits;
}

// The sample of an element, from its bits: [2^-16, 1 - 2^-16] scaled by
// floor(65536 v + 0.5), smaller values and NaN 0, larger ones 65535. The
// ranges are told apart on the bits as integers (a non-negative float orders
// as its bits do) and joined with masks rather than branches, so that the
// loading loop vectorises. In single precision 65536 v is exact and adding
// 0.5 can round only within the integer part's own unit, so the floor is that
// of the exact sum.
static inline uint16_t sample_of_bits(uint32_t bits)
{
    int32_t s = (int32_t)bits;
    uint32_t scaled = 0u - (uint32_t)((s >= 0x37800000) & (s <= 0x3f7fff00));
    uint32_t top = 0u - (uint32_t)((s > 0x3f7fff00) & (s <= 0x7f800000));  // up to +inf
    float v = float_of(bits & scaled);
    return (uint16_t)((uint32_t)(int32_t)(v * 65536.0f + 0.5f) | top);
}

// A value that gets a warning: below 0, above 1, or NaN.
static inline bool out_of_range(float value)
{
    return !(value >= 0.0f && value <= 1.0f);
}

// Room enough for one warning: the texts, 20 digits of index and the 47
// characters of -FLT_MAX in "%f".
constexpr size_t warning_room = 128;

// Writes value as printf's "%f" does (six decimals, rounded to nearest, ties
// to even) and returns the end.
static char *put_fixed(char *out, float value)
{
    double v = value;
    if (std::fabs(v) < 0x1p43) {
        // v has 24 significant bits and 10^6 = 15625 * 2^6, so the product
        // has at most 38 and is exact; nearbyint rounds it as printf does.
        uint64_t units = (uint64_t)std::fabs(std::nearbyint(v * 1e6));
        if (std::signbit(v))
            *out++ = '-';
        out = std::to_chars(out, out + 20, units / 1000000).ptr;
        *out++ = '.';
        uint32_t fraction = (uint32_t)(units % 1000000);
        for (int i = 5; i >= 0; i--) {
            out[i] = (char)('0' + fraction % 10);
            fraction /= 10;
        }
        return out + 6;
    }
    return std::to_chars(out, out + 64, v, std::chars_format::fixed, 6).ptr;  // also inf, nan
}

static char *put_text(char *out, const char *text)
{
    size_t n = strlen(text);
    memcpy(out, text, n);
    return out + n;
}

// Writes the warning for the element at index with the given value into out
// (warning_room bytes) and returns its length, or 0 when the value needs none.
static size_t format_warning(char *out, float value, int64_t index)
{
    if (!out_of_range(value))
        return 0;
    char *p = put_text(out, "\nWARNING : number ");
    p = std::to_chars(p, p + 20, index).ptr;
    p = put_text(p, value > 1 ? " Float overflow  : " : " Float underflow : ");
    p = put_fixed(p, value);
    *p++ = '\n';
    return (size_t)(p - out);
}

uint16_t quantize_sample(float value, int64_t index)
{
    char line[warning_room];
    size_t length = format_warning(line, value, index);
    if (length > 0)
        fwrite(line, 1, length, stderr);
    return sample_of_bits(bits_of(value));
}

// 100 index = q count + r is built up by adding index a hundred times, r
// staying below count, so no wider type is needed. Progress is printed at
// most 101 times a run: the loop costs nothing that shows.
int64_t progress_percent(int64_t index, int64_t count)
{
    uint64_t step = (uint64_t)index, modulus = (uint64_t)count, rest = 0;
    int64_t q = 0;
    for (int i = 0; i < 100; i++) {
        rest += step;  // both below count <= 2^63 - 1: no wrap
        if (rest >= modulus) {
            rest -= modulus;
            q++;
        }
    }
    return q;
}

// The input is read in blocks of this many elements (64 KiB): few reads per
// image, and a block stays in the cache while it is quantised.
constexpr size_t block_elements = 16384;

// Loading writes its warnings through this buffer: they wait here until the
// next progress line, which follows them out at once, or until the buffer
// fills or loading ends. The bytes and their order are those of
// writing each message as it comes.
struct message_buffer {
    char text[1 << 16];
    size_t used = 0;
};

static void flush_messages(message_buffer &m)
{
    if (m.used > 0)
        fwrite(m.text, 1, m.used, stderr);
    m.used = 0;
}

static inline uint32_t element_at(const unsigned char *bytes)
{
    uint32_t bits;
    memcpy(&bits, bytes, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    bits = __builtin_bswap32(bits);
#endif
    return bits;
}

// What the quantising loop learns of a run of elements besides their
// samples, in lanes so that the loop vectorises: the smallest and largest
// bits as signed integers, and whether any element needs a warning. When
// none does, every value lies in [-0, 1], where the signed bits order as the
// values do (-0, whose bits are the most negative, and 0 are equal values and
// are told apart afterwards).
constexpr size_t lanes = 16;
struct run_scan {
    int32_t low[lanes], high[lanes];
    uint32_t warn[lanes];
};

static inline void scan_element(uint32_t bits, uint16_t *__restrict out, run_scan &scan, size_t j)
{
    *out = sample_of_bits(bits);
    int32_t s = (int32_t)bits;
    scan.low[j] = s < scan.low[j] ? s : scan.low[j];
    scan.high[j] = s > scan.high[j] ? s : scan.high[j];
    // Above 1 (+NaN too), or below 0 but not -0 (NaN with its sign too).
    scan.warn[j] |= (uint32_t)((s > 0x3f800000) | (bits > 0x80000000u));
}

// Quantises n elements from bytes into out and scans them.
static void quantize_run(const unsigned char *__restrict bytes, size_t n, uint16_t *__restrict out,
                         run_scan &scan)
{
    for (size_t j = 0; j < lanes; j++) {
        scan.low[j] = INT32_MAX;
        scan.high[j] = INT32_MIN;
        scan.warn[j] = 0;
    }
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        for (size_t j = 0; j < lanes; j++)
            scan_element(element_at(bytes + 4 * (i + j)), out + i + j, scan, j);
    }
    for (; i < n; i++)
        scan_element(element_at(bytes + 4 * i), out + i, scan, 0);
}

// A float's bits as an integer that orders as the floats do, with -0 just
// below 0; NaN orders beyond the infinities and is kept out by the caller.
// The mapping is its own inverse.
static inline int32_t order_key(uint32_t bits)
{
    int32_t s = (int32_t)bits;
    return s < 0 ? s ^ 0x7fffffff : s;
}

// The value range while loading, as order keys; of equal values the first
// read stays, and since 0 and -0 are the only equal values that differ, the
// first zero read settles an end that is zero.
struct value_range {
    int32_t low = INT32_MAX, high = INT32_MIN;
    bool zero_seen = false;
    float first_zero = 0.0f;
};

static inline bool is_zero(uint32_t bits)
{
    return (bits & 0x7fffffffu) == 0;
}

static inline bool is_nan(uint32_t bits)
{
    return (bits & 0x7fffffffu) > 0x7f800000u;
}

static void widen_range(value_range &range, int32_t low, int32_t high)
{
    range.low = std::min(range.low, low);
    range.high = std::max(range.high, high);
}

int load_image(FILE *in, int64_t count, uint16_t *samples, float *smallest, float *largest)
{
    unsigned char block[block_elements * 4];
    message_buffer messages;
    value_range range;
    run_scan scan;

    // Progress lines come at elements 0, step, 2 step, ...: a countdown from
    // count / 100 between them.
    const int64_t step = count / 100 + 1;
    int64_t next_progress = 0;
    int64_t index = 0;
    for (;;) {
        // A short read is the end of the input or a failure to read it; a
        // partial element at the end is not an element.
        size_t bytes = fread(block, 1, sizeof block, in);
        size_t got = bytes / 4;
        size_t usable = (uint64_t)(count - index) < got ? (size_t)(count - index) : got;
        for (size_t done = 0; done < usable;) {
            if (index == next_progress) {
                flush_messages(messages);
                fprintf(stderr, "\rLoading image %" PRId64 "%%", progress_percent(index, count));
                next_progress += step;
            }
            size_t run = std::min(usable - done, (size_t)(next_progress - index));
            const unsigned char *from = block + 4 * done;
            quantize_run(from, run, samples + index, scan);
            uint32_t warned = 0;
            int32_t low = INT32_MAX, high = INT32_MIN;
            for (size_t j = 0; j < lanes; j++) {
                warned |= scan.warn[j];
                low = std::min(low, scan.low[j]);
                high = std::max(high, scan.high[j]);
            }
            if (warned == 0) {
                // All in [-0, 1]: a zero end of this run calls for its
                // first zero, but only until the file's first is known.
                if (!range.zero_seen && (is_zero((uint32_t)low) || is_zero((uint32_t)high))) {
                    for (size_t i = 0; !range.zero_seen; i++) {
                        uint32_t bits = element_at(from + 4 * i);
                        range.zero_seen = is_zero(bits);
                        range.first_zero = float_of(bits);
                    }
                }
                widen_range(range, order_key((uint32_t)low), order_key((uint32_t)high));
            } else {
                // Some element warns: one by one, warnings and range alike.
                for (size_t i = 0; i < run; i++) {
                    uint32_t bits = element_at(from + 4 * i);
                    if (sizeof messages.text - messages.used < warning_room)
                        flush_messages(messages);
                    messages.used +=
                        format_warning(messages.text + messages.used, float_of(bits), index + (int64_t)i);
                    if (is_nan(bits))
                        continue;
                    if (!range.zero_seen && is_zero(bits)) {
                        range.zero_seen = true;
                        range.first_zero = float_of(bits);
                    }
                    widen_range(range, order_key(bits), order_key(bits));
                }
            }
            done += run;
            index += (int64_t)run;
        }
        if (got > usable) {
            flush_messages(messages);
            fputs("\nERROR : file is larger than expected!", stderr);
            return 9;
        }
        if (bytes < sizeof block)
            break;
    }
    flush_messages(messages);
    if (index != count) {
        fputs("\nERROR : File is not with expected size!\n", stderr);
        return 10;
    }

    if (range.low > range.high) {  // nothing but NaN
        *smallest = *largest = NAN;
        return 0;
    }
    *smallest = float_of((uint32_t)order_key((uint32_t)range.low));
    *largest = float_of((uint32_t)order_key((uint32_t)range.high));
    if (*smallest == 0.0f)
        *smallest = range.first_zero;
    if (*largest == 0.0f)
        *largest = range.first_zero;
    return 0;
}

static void print_version()
{
    printf("\nrevision:\n%s", TORVIK_REVISION);
    printf("\nCompiled on %s at %s with %s\n", __DATE__, __TIME__, TOOLCHAIN);
    fputs("\nLibraries used:\n", stdout);
    cmdbanner(stdout);
    printf("\nzlib version %s\n", ZLIB_VERSION);
    printf("%s", png_get_copyright(nullptr));
    printf(" library (%lu):%s", (unsigned long)png_access_version_number(),
           png_get_header_version(nullptr));
}

// Sets *length to the input's length in bytes and goes back to its start.
static int measure_input(FILE *in, const char *name, int64_t *length)
{
    off_t end = -1;
    if (fseeko(in, 0, SEEK_END) != 0 || (end = ftello(in)) < 0 || fseeko(in, 0, SEEK_SET) != 0) {
        fprintf(stderr, "\nERROR : Cannot measure input file %s: %s\n", name, strerror(errno));
        return 0;
    }
    *length = end;
    return 1;
}

// The largest s with s * s <= n.
static int64_t square_side(int64_t n)
{
    int64_t s = (int64_t)std::sqrt((double)n);
    while (s > 0 && s * s > n)
        s--;
    while ((s + 1) * (s + 1) <= n)
        s++;
    return s;
}

static int run(int argc, char **argv)
{
    cmdinit(options, 5, argc, argv);
    fputs("\nImage converter from 32-bit RAW float to 16-bit grayscale PNG\n"
          "\t" TORVIK_NOTICE "\n",
          stdout);
    if (cmdparse(1) != 1)
        help_flag = 1;
    if (version_flag) {
        print_version();
        return 12;
    }

    std::string output;
    if (cmd_argcount >= 2)
        output = argv[cmd_argpos[1]];
    else if (cmd_argcount == 1)
        output = derive_output_name(argv[cmd_argpos[0]]);
    else
        help_flag = 1;
    if (help_flag) {
        printf("\n%s <infile> <outfile> [options]", argc > 0 && argv[0] ? argv[0] : "torvik");
        cmdusage();
        return 2;
    }

    if (height_given) {
        if (height < 2) {
            cmderror("height must be greater than 1", 0);
            return 3;
        }
        if (!width_given) {
            fputs("\nWARNING : Width not specified. Assuming the image is square.", stderr);
            width = height;
        }
    }
    if (width_given) {
        if (width < 2) {
            cmderror("width must be greater than 1", 0);
            return 4;
        }
        if (!height_given) {
            fputs("\nWARNING : Height not specified. Assuming the image is square.", stderr);
            height = width;
        }
    }

    const char *input_name = argv[cmd_argpos[0]];
    file_identity input_id;
    std::unique_ptr<FILE, file_closer> in(open_input(input_name, &input_id));
    if (in == nullptr)
        return 5;
    fprintf(stderr, "\n%s opened for reading\n", input_name);

    // Writing the output must never overwrite the data being converted.
    if (is_same_file(output.c_str(), input_id)) {
        fprintf(stderr, "\nERROR : Output file %s is the input file, refusing to overwrite it\n",
                output.c_str());
        return 11;
    }

    int64_t length;
    if (!measure_input(in.get(), input_name, &length))
        return 5;
    int64_t count = length / 4;
    int64_t side = square_side(count);

    if (!height_given && !width_given) {
        if (side * side != count) {
            fputs("\nERROR : Image is not square! Specify height and width\n", stderr);
            return 6;
        }
        fprintf(stderr, "\nAssuming image is square with side %" PRId64 "\n", side);
        width = height = (int)side;
    } else if ((int64_t)height * width != count) {
        fputs("\nERROR: Height and width do not match file size", stderr);
        if (side * side == count)
            fprintf(stderr, "\n       Possibly image is square with side %" PRId64 "\n", side);
        return 7;
    }

    std::unique_ptr<uint16_t, free_deleter> samples;
    if (count > 0 && (uint64_t)count <= SIZE_MAX / sizeof(uint16_t))
        samples.reset(static_cast<uint16_t *>(malloc((size_t)count * sizeof(uint16_t))));
    if (samples == nullptr) {
        fputs("\nERROR : Cannot allocate memory for the image!\n", stderr);
        return 8;
    }

    float smallest, largest;
    int status = load_image(in.get(), count, samples.get(), &smallest, &largest);
    if (status != 0)
        return status;
    fputs("\rLoading image DONE", stderr);

    if (!write_png(output.c_str(), samples.get(), (uint32_t)width, (uint32_t)height)) {
        fputs("\nCannot write PNG!\n", stderr);
        return 11;
    }
    if (fclose(in.release()) != 0) {
        fputs("\nError closing input file!\n", stderr);
        return 12;
    }
    samples.reset();
    if (verbose_flag)
        printf("\nAltitude range (%.8f, %.8f)\n", (double)smallest, (double)largest);
    fputs("\nEverything went OK!\n\n", stderr);
    return 0;
}

int torvik_main(int argc, char **argv)
{
    // On a console both streams go out unbuffered, so that they interleave in
    // the order written.
    prepare_console(stdout);
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        // Only the copy of the output name allocates by throwing.
        fputs("\nERROR : Cannot allocate memory for the output name!\n", stderr);
        return 8;
    }
}
