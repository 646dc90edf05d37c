// What differs between the systems torvik runs on, besides how the output
// file is written (output_file.h): opening the input, telling whether two
// names are one file, the console, and how a path is split. One
// implementation per system (platform_posix.cpp, platform_windows.cpp) is
// chosen when building.
#ifndef TORVIK_PLATFORM_H
#define TORVIK_PLATFORM_H

#include <cstdint>
#include <cstdio>

// Makes sure that descriptors 0, 1 and 2 (standard input, output and error)
// are open, in that order, before anything else is opened, so that no file
// the program opens can become one and receive what is printed: one that is
// closed is opened on the null device, or where that cannot be (no
// /dev/null, or something else in its place), on the root folder as a path
// only, which every read and write refuses as on a closed descriptor. Both
// are kept across exec. Returns 1, or 0 when one of them cannot be opened
// (no descriptor left). On Windows there is nothing to do: the C runtime
// keeps its descriptors 0 to 2 for the standard streams even where the
// process was started without them, so no file can take them.
int open_standard_streams();

// Which file an open stream or a name refers to, as the system identifies it
// (a device and an inode; on Windows a volume serial number and a file
// index).
struct file_identity {
    uint64_t volume = 0;
    uint64_t file = 0;
};

// The characters that end a folder in a path: "/", and on Windows also "\"
// and a drive's ":".
extern const char *const path_separators;

// Opens the input for reading, in binary mode, and sets *id to the file it
// reached. The open does not block, so that a FIFO cannot hang the run, and
// only what can be measured by seeking (a regular file, a block device) is
// accepted. Returns the stream, or nullptr after printing why ("Cannot open
// input file NAME", or "ERROR : Cannot measure input file NAME: WHY" for a
// folder, a device or a pipe).
FILE *open_input(const char *name, file_identity *id);

// Closes the input that open_input opened: 0, or EOF with errno set where
// the close reports an error, as fclose.
int close_input(FILE *in);

// 1 when name can be looked up and is the file id identifies, else 0.
int is_same_file(const char *name, const file_identity &id);

// 1 when stream is written to a console (a terminal), not to a file, a pipe
// or a device such as /dev/null or NUL.
int is_console(FILE *stream);

// Makes the console show what is written to stream as it is written:
// unbuffered on a console, and on Windows with the console reading the
// program's text as UTF-8 until the program exits.
void prepare_console(FILE *stream);

#endif
