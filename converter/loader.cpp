#include "loader.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstring>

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

// What the quantising loop learns of a span of elements besides their
// samples, in lanes so that the loop vectorises: the smallest and largest
// bits as signed integers, and whether any element needs a warning. When
// none does, every value lies in [-0, 1], where the signed bits order as the
// values do (-0, whose bits are the most negative, and 0 are equal values and
// are told apart afterwards).
constexpr size_t lanes = 16;
struct span_scan {
    int32_t low[lanes], high[lanes];
    uint32_t warn[lanes];
};

static inline void scan_element(uint32_t bits, uint16_t *__restrict out, span_scan &scan, size_t j)
{
    *out = sample_of_bits(bits);
    int32_t s = (int32_t)bits;
    scan.low[j] = s < scan.low[j] ? s : scan.low[j];
    scan.high[j] = s > scan.high[j] ? s : scan.high[j];
    // Above 1 (+NaN too), or below 0 but not -0 (NaN with its sign too).
    scan.warn[j] |= (uint32_t)((s > 0x3f800000) | (bits > 0x80000000u));
}

// Quantises n elements from bytes into out and scans them.
static void quantize_span(const unsigned char *__restrict bytes, size_t n, uint16_t *__restrict out,
                          span_scan &scan)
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

// Takes a span in which no element warns into the range: every value lies in
// [-0, 1], and low and high are the smallest and largest bits as signed
// integers. A zero end of the span calls for its first zero, but only until
// the input's first is known.
static void take_clean_span(value_range &range, const unsigned char *bytes, int32_t low,
                            int32_t high)
{
    if (!range.zero_seen && (is_zero((uint32_t)low) || is_zero((uint32_t)high))) {
        for (size_t i = 0; !range.zero_seen; i++) {
            uint32_t bits = element_at(bytes + 4 * i);
            range.zero_seen = is_zero(bits);
            range.first_zero = float_of(bits);
        }
    }
    widen_range(range, order_key((uint32_t)low), order_key((uint32_t)high));
}

// Takes a span in which some element warns, one element at a time: the
// warnings into messages, in order, and the values into the range. first is
// the index of the span's first element.
static void take_warning_span(value_range &range, message_buffer &messages,
                              const unsigned char *bytes, size_t n, int64_t first)
{
    for (size_t i = 0; i < n; i++) {
        uint32_t bits = element_at(bytes + 4 * i);
        if (sizeof messages.text - messages.used < warning_room)
            flush_messages(messages);
        messages.used +=
            format_warning(messages.text + messages.used, float_of(bits), first + (int64_t)i);
        if (is_nan(bits))
            continue;
        if (!range.zero_seen && is_zero(bits)) {
            range.zero_seen = true;
            range.first_zero = float_of(bits);
        }
        widen_range(range, order_key(bits), order_key(bits));
    }
}

// Quantises the n elements at bytes into out and takes them into the range
// and the messages; first is the index of the first.
static void load_span(const unsigned char *bytes, size_t n, uint16_t *out, int64_t first,
                      value_range &range, message_buffer &messages)
{
    span_scan scan;
    quantize_span(bytes, n, out, scan);
    uint32_t warned = 0;
    int32_t low = INT32_MAX, high = INT32_MIN;
    for (size_t j = 0; j < lanes; j++) {
        warned |= scan.warn[j];
        low = std::min(low, scan.low[j]);
        high = std::max(high, scan.high[j]);
    }
    if (warned == 0)
        take_clean_span(range, bytes, low, high);
    else
        take_warning_span(range, messages, bytes, n, first);
}

int load_image(FILE *in, int64_t count, uint16_t *samples, float *smallest, float *largest)
{
    unsigned char block[block_elements * 4];
    message_buffer messages;
    value_range range;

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
            size_t span = std::min(usable - done, (size_t)(next_progress - index));
            load_span(block + 4 * done, span, samples + index, index, range, messages);
            done += span;
            index += (int64_t)span;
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
