// Replacing a file safely: the stream that the PNG writer writes into, and
// how its bytes become the output once they are complete.
//
// One implementation per system. What follows describes output_file_posix.cpp.
// output_file_windows.cpp keeps the same promises with Windows's means: the
// output name is opened for writing first (created if missing, never
// truncated), so that Windows decides what may be written; the temporary
// ".torvik-XXXXXX" in the folder of the file reached is held open and
// delete-pending until the commit, so that no one else can open it and it
// goes however the process ends; the commit flushes it (FlushFileBuffers)
// and renames it over the output through its handle, with console events
// (Ctrl-C, closing the console) waiting for that moment to pass; an output
// that cannot be renamed over (open elsewhere without leave to delete it)
// gets the image copied in, room reserved first; where no temporary can be
// made, an existing output is written in place. The same messages and
// statuses.
#ifndef TORVIK_OUTPUT_FILE_H
#define TORVIK_OUTPUT_FILE_H

#include <cstdio>
#include <string>

// How the bytes written to an output_file reach the output.
enum output_kind {
    OUTPUT_NONE,      // nothing open
    OUTPUT_DIRECT,    // a device or a FIFO, written as it is
    OUTPUT_UNNAMED,   // an unnamed temporary in the output's folder (O_TMPFILE)
    OUTPUT_NAMED,     // a named temporary in the output's folder
    OUTPUT_STAGED,    // an unnamed temporary elsewhere, copied into the output
    OUTPUT_IN_PLACE,  // the output itself, truncated and written
};

// An output being written. Fill it with open_output, write to file, then
// either commit_output or let it go out of scope, which abandons it.
struct output_file {
    FILE *file = nullptr;  // the stream to write; null once committed
    output_kind kind = OUTPUT_NONE;
    // The finished temporary is copied into the existing output rather than
    // renamed over it (an output with more than one name, one whose folder
    // is not known, or one whose attributes the temporary could not take).
    bool copy_in = false;

#ifdef _WIN32
    // Windows (output_file_windows.cpp): the names as UTF-8 and the
    // temporary's handle.
    std::string target;            // the file that is made or replaced, links followed
    std::string temp;              // the temporary's full name, while it exists
    void *temp_handle = nullptr;   // the temporary, held open and delete-pending
    bool target_existed = false;   // when it was opened
#else
    // POSIX (output_file_posix.cpp): the output as the kernel opened it,
    // and its folder.
    int target = -1;        // the output, open for writing; -1 once gone
    int folder = -1;        // the output's folder, or -1 where not known
    bool folder_syncable = false;  // folder was opened for reading, so fsync works on it
    char base[256] = "";    // the output's name in folder
    bool created = false;   // the open made the output; its name was removed again
    char temp[16] = "";     // the named temporary's name in folder, while it has one
    int temp_fd = -1;       // the temporary, from the commit on (a copy of file's)
#endif

    ~output_file();
};

// Opens a stream for the output name, as a plain fopen(name, "wb") would,
// without changing what is at name yet. The name is opened for writing
// through the kernel first (created if missing, never truncated), so that
// the kernel follows its links with their protections, checks permissions
// and gives a new file its mode and ACL; what it refuses is refused. Then:
// - a device or FIFO is written directly;
// - otherwise the bytes go to a temporary in the folder of the file the
//   open reached: unnamed where the file system allows, so that nothing is
//   left however the process ends, else named ".torvik-XXXXXX", which every
//   signal that ends a process removes before the process ends as the signal
//   would. The temporary takes an existing output's owner and group (where
//   allowed), mode, ACL and extended attributes; a new output gets what the
//   kernel gave the file it created for the check, which is removed again
//   at once;
// - an existing output with more than one name, one whose folder cannot be
//   written or found, or one whose attributes the temporary could not take
//   (other than a mode or attribute the file system or the user cannot set,
//   passed over as cp does), is written to a temporary (beside it, else in
//   TMPDIR or /tmp) and copied into its own inode at the commit;
// - where no temporary at all can be made, an existing output is truncated
//   and written in place; so is a new output whose folder cannot be found
//   (reached through a link where /proc is missing), which a failed run
//   then leaves behind.
// Returns 1, or 0 with errno set and nothing printed when a plain open would
// fail too (a missing folder, a read-only file, a loop of links, a link the
// kernel protects); then nothing at name or beside it has changed.
int open_output(const char *name, output_file *out);

// Makes the written bytes the output: flushed and on disk (fsync) before the
// temporary gets the output's name; a new output is linked in, an existing
// one replaced by renaming, and the folder synced. Where the output cannot
// be replaced by renaming (a sticky folder, a bind-mounted file, a file
// system that refuses), or was to be copied into, room for the whole image
// is reserved in the existing file before a byte of it is overwritten, then
// the image copied in and synced. Returns 1, or 0 after printing why
// through perror ("\nCannot write output file!", "\nCannot close output
// file!", "\nCannot replace output file!"). On failure no temporary is
// left (unless removing it fails too) and an existing output is as it was,
// except after a copy that failed once room was reserved (a failing disk),
// a write in place, or a failing sync of the folder after the rename (then
// the new output is in place).
int commit_output(output_file *out);

// Gives up the output: closes the stream and removes the temporary (and a
// new output written in place). Called by the destructor for what was not
// committed.
void abandon_output(output_file *out);

#endif
