// Replacing a file safely: the stream that the PNG writer writes into, and
// how its bytes become the output once they are complete.
#ifndef TORVIK_OUTPUT_FILE_H
#define TORVIK_OUTPUT_FILE_H

#include <cstdio>
#include <string>

// How the bytes written to an output_file reach the output.
enum output_kind {
    OUTPUT_NONE,      // nothing open
    OUTPUT_DIRECT,    // a device or a FIFO, written as it is
    OUTPUT_UNNAMED,   // an unnamed temporary beside the output (O_TMPFILE)
    OUTPUT_NAMED,     // a named temporary beside the output
    OUTPUT_IN_PLACE,  // the existing output itself, truncated
};

// An output being written. Fill it with open_output, write to file, then
// either commit_output or let it go out of scope, which abandons it.
struct output_file {
    FILE *file = nullptr;        // the stream to write; null once committed
    output_kind kind = OUTPUT_NONE;
    std::string target;          // the file that is made or replaced, links followed
    std::string temp;            // the temporary's name, while it has one
    bool target_existed = false;  // when it was opened
    void *temp_handle = nullptr;  // Windows: the temporary, held open until committed
    ~output_file();
};

// Opens a stream for the output name, as a plain fopen(name, "wb") would,
// without touching what is at name yet:
// - a device or FIFO is opened and written directly;
// - otherwise name's symbolic links are followed to the file they end at
//   (a dangling link to the file it names), and the bytes go to a temporary
//   file in that file's folder: unnamed where the file system allows, so
//   that nothing is left however the process ends, else named
//   ".torvik-XXXXXX", which SIGINT, SIGTERM, SIGHUP and SIGPIPE remove
//   before the process ends as the signal would;
// - where no temporary can be made there (a folder the user may not
//   write), an existing file is truncated and written in place.
// The finished file gets the existing file's mode (and owner, where
// allowed), or for a new file the mode a plain create would give.
// Returns 1, or 0 with errno set and nothing printed when a plain open would
// fail too (a missing folder, a read-only file, a loop of links); then
// nothing at name or beside it has changed.
int open_output(const char *name, output_file *out);

// Makes the written bytes the output: flushed, on disk (fsync), closed,
// and a temporary renamed over the target. Where the rename is refused (an
// existing output in a sticky folder, owned by someone else), the finished
// temporary is copied into the existing file instead and removed. Returns
// 1, or 0 after printing why through perror ("\nCannot write output
// file!", "\nCannot close output file!", "\nCannot replace output file!");
// on failure a temporary is removed and an existing output left as it was,
// except for an output written in place, which may be left damaged.
int commit_output(output_file *out);

// Gives up the output: closes the stream and removes the temporary. Called
// by the destructor for what was not committed.
void abandon_output(output_file *out);

#endif
