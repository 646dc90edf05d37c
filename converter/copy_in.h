// The copy-in of the POSIX output layer. Internal to the output layer
// (output_file.h).
#ifndef TORVIK_COPY_IN_H
#define TORVIK_COPY_IN_H

// Copies the finished image from into the existing output to, which keeps
// its inode and with it its names, owner, mode and attributes: by cloning
// where the file system does, else by writing. Before a byte of the old
// image is written over, room for the whole image is reserved where the
// file system writes in place; where the writes may take new blocks, the
// file system's free room must cover a second copy of the image. Where
// either is refused, the output is left as it was. Returns 1, or 0 with
// errno set.
int copy_into_target(int to, int from);

#endif
