// torvik: converts a headerless file of little-endian 32-bit floats, one per
// pixel, row by row, into a 16-bit grayscale PNG. This is the driver: it
// sequences one run and owns the exit statuses; the loading stage is
// loader.h, the PNG writer png_writer.h.
#ifndef TORVIK_TORVIK_H
#define TORVIK_TORVIK_H

#include <string>

// Carries out one whole run over the command line and returns its exit
// status (0, or 2 to 12). Call it once per process.
int torvik_main(int argc, char **argv);

// The output name for an input name when none is given: an extension of three
// characters in the last path component is replaced by "png", otherwise
// ".png" is appended ("data/map.r32" -> "data/map.png", "x.tiff" ->
// "x.tiff.png", "d.x/a" -> "d.x/a.png").
std::string derive_output_name(const char *input);

#endif
