// torvik: converts a headerless file of little-endian 32-bit floats, one per
// pixel, row by row, into a 16-bit grayscale PNG. This is the driver: it
// sequences one run and owns the exit statuses.
#ifndef TORVIK_TORVIK_H
#define TORVIK_TORVIK_H

#include <cstdint>
#include <cstdio>
#include <string>

// Carries out one whole run over the command line and returns its exit
// status (0, or 2 to 12). Call it once per process.
int torvik_main(int argc, char **argv);

// The output name for an input name when none is given: an extension of three
// characters in the last path component is replaced by "png", otherwise
// ".png" is appended ("data/map.r32" -> "data/map.png", "x.tiff" ->
// "x.tiff.png", "d.x/a" -> "d.x/a.png").
std::string derive_output_name(const char *input);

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
