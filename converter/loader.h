// The loading stage: reads the raw input's little-endian 32-bit floats into
// the sample buffer, quantising each to its 16-bit sample, with the progress
// lines and the out-of-range warnings on standard error.
#ifndef TORVIK_LOADER_H
#define TORVIK_LOADER_H

#include <cstdint>
#include <cstdio>

// Maps value to its 16-bit sample: [2^-16, 1 - 2^-16] is scaled onto
// [1, 65535] by floor(65536 v + 0.5), smaller values and NaN give 0, larger
// ones 65535. Prints the underflow warning for values below 0 and NaN, the
// overflow warning for values above 1, naming the element index.
uint16_t quantize_sample(float value, int64_t index);

// floor(index * 100 / count) for 0 <= index < count, exact for every count
// up to 2^63 - 1 on every host: the percentage of a progress line.
int64_t progress_percent(int64_t index, int64_t count);

// Reads count elements from in into samples, with progress lines and value
// warnings on standard error, and sets *smallest and *largest to the range of
// the values read (NaN takes no part; both stay NaN if every value is NaN).
// Returns 0 when exactly count whole elements were read, 9 after reporting an
// input that holds more, 10 after reporting one that holds fewer or failed to
// read: the run's exit status.
int load_image(FILE *in, int64_t count, uint16_t *samples, float *smallest, float *largest);

#endif
