#ifndef TORVIK_PNG_WRITER_H
#define TORVIK_PNG_WRITER_H

#include <cstdint>

// Writes samples (width x height unsigned 16-bit values, row-major, host byte
// order) to the file name as a 16-bit grayscale PNG with an sBIT chunk and the
// text entries "Title" (name, as passed), "Converted with" and "Version of
// torvik". Prints its progress and any failure on standard error.
//
// Returns 1 when the file is completely written and closed, 0 after printing
// why not. The file is written through output_file (output_file.h): a
// regular-file output goes to a temporary beside it that replaces it only
// when complete, so on failure a file that existed at name is left as it
// was and none is created where none existed; the one exception is an
// existing output in a folder where no temporary can be made, which is
// written in place. Devices and FIFOs are written directly. samples is not
// changed.
int write_png(const char *name, const uint16_t *samples, uint32_t width, uint32_t height);

#endif
