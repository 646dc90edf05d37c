// Replacing a file safely: the stream that the PNG writer writes into, and
// how its bytes become the output once they are complete.
//
// One implementation per system. What follows describes the POSIX one
// (output_file_posix.cpp). The Windows one (output_file_windows.cpp) keeps
// the same messages, statuses and promises with Windows's means, and does
// less: the output name is opened for writing first (created if missing,
// never truncated), so that Windows decides what may be written; the
// temporary ".torvik-XXXXXX" in the folder of the file reached is held open
// and delete-pending until the commit, so that no one else can open it and
// it goes however the process ends; the commit flushes it (FlushFileBuffers)
// and renames it over the output through its handle, with console events
// (Ctrl-C, closing the console) waiting for that moment to pass; an output
// that cannot be renamed over (open elsewhere without leave to delete it)
// gets the image copied in, room reserved first; where no temporary can be
// made beside it, an existing output is written in place. It does not copy
// into an output with hard links (they keep the old image), does not stage
// the image elsewhere, and does not sync the folder (Windows has no call
// for that: the renamed file is flushed instead, as MOVEFILE_WRITE_THROUGH
// does).
#ifndef TORVIK_OUTPUT_FILE_H
#define TORVIK_OUTPUT_FILE_H

#include <cstdio>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

// The way the bytes written to an output_file go and become the output,
// chosen once when it is opened (by one function, from what the open found)
// and followed by the commit.
enum output_way {
    OUTPUT_NONE,      // nothing open
    OUTPUT_DIRECT,    // a device or a FIFO, written as it is
    OUTPUT_LINKED,    // a new output: a temporary in its folder, linked in at the commit
    OUTPUT_RENAMED,   // an existing output: a temporary in its folder, renamed over it
    OUTPUT_COPIED,    // an existing output: a temporary beside it or staged elsewhere, copied into it
    OUTPUT_IN_PLACE,  // an existing output itself, truncated and written
    OUTPUT_CREATED,   // a new output that the open made, written in place; abandoning removes it
};

// An output being written. Fill it with open_output, write to file, then
// either commit_output or let it go out of scope, which abandons it.
//
// On POSIX systems, the fields each way uses (every other is -1, empty or
// false); file is the stream in each until the commit:
//
//   way        target             folder, base        temp_fd, temp        staged
//   NONE       -                  -                   -                    -
//   DIRECT     - (file owns it)   -                   -                    -
//   LINKED     -                  the name's          the temporary        false
//   RENAMED    the output         the file reached's  the temporary        false
//   COPIED     the output         the file reached's  the temporary        false
//              the output         (or -1 if unknown)  the staged image     true
//   IN_PLACE   the output         (or -1 if unknown)  -                    -
//   CREATED    the file made      (or -1 if unknown)  -                    -
//
// temp holds a name only while the temporary has one in folder (a named
// temporary, or an unnamed one named for its rename); target_opened and
// target_carries are RENAMED's, for the commit to tell whether the output
// changed meanwhile.
struct output_file {
    FILE *file = nullptr;  // the stream to write; null once committed
    output_way way = OUTPUT_NONE;

#ifdef _WIN32
    // Windows (output_file_windows.cpp): the names as UTF-8 and the
    // temporary's handle.
    std::string target;            // the file that is made or replaced, links followed
    std::string temp;              // the temporary's full name, while it exists
    void *temp_handle = nullptr;   // the temporary, held open and delete-pending
    bool target_existed = false;   // when it was opened
#else
    // POSIX (output_file_posix.cpp): the output as the kernel opened it,
    // its folder, and the temporary.
    int target = -1;        // the existing output (or the file made), open for writing
    struct stat target_opened = {};  // its status when it was opened
    std::string target_carries;      // and its attributes and flags, as given to the temporary
    int folder = -1;        // the output's folder, or -1 where not known
    bool folder_syncable = false;  // folder was opened for reading, so fsync works on it
    char base[256] = "";    // the output's name in folder
    int temp_fd = -1;       // the temporary (the stream writes a copy of it)
    char temp[16] = "";     // its name in folder, while it has one
    bool staged = false;    // the temporary is in TMPDIR, not beside the output
#endif

    ~output_file();
};

// Opens a stream for the output name, as a plain fopen(name, "wb") would,
// without changing what is at name yet, and chooses the way its bytes go:
// - a name that is there is opened as the plain write opens it, with
//   O_CREAT but never O_TRUNC, so that the kernel follows its links with
//   their protections, applies its rules in sticky folders
//   (protected_regular, protected_fifos, and another user's device in a
//   world-writable one at any setting) and checks permissions; what it
//   refuses is refused. A file that this open made (a link to a missing
//   file, or a name gone since the look: a file that a look following links
//   did not see, empty, regular, the caller's, of one name) is removed again
//   at once with the clean-up signals held (across the open too, for the
//   link), and the output is a new one in the folder of the file reached;
// - a device or FIFO is written directly;
// - an existing regular file's bytes go to a temporary in the folder of the
//   file reached, made 0600, which before its first byte takes the file's
//   owner and group (nothing more where it cannot), loses any attribute the
//   file lacks (an ACL from the folder's default), takes its extended
//   attributes with the ACL, its mode with the set-ID bits (which the
//   writes then clear or keep as on a plain write), its inode flags (those
//   chattr sets but i and a) and fsxattr (extended flags, extent-size
//   hints, the project ID), all read back; it is renamed over the file at
//   the commit. It is copied into instead (it keeps its inode, and the
//   kernel applies its rules to the write) where the temporary does not
//   carry all of that (then it stays 0600), where the file has more than one
//   name, and in an append-only folder (where no name can be removed or
//   replaced); where its folder takes no temporary or is not known, the
//   temporary is made in TMPDIR (or /tmp) and copied in;
// - a missing name is not created: the temporary is made in the name's
//   folder, where the kernel checks what a create would (permissions, a
//   read-only or immutable folder, quota, room for an inode) and gives it
//   the mode, group and ACL a new file gets there (it is made 0666, as the
//   create it stands for); the name's length is checked against the
//   folder's limit; the commit links it in. A name whose folder takes no
//   temporary is opened with a create and written in place;
// - the temporary is unnamed where the file system allows (O_TMPFILE,
//   named through /proc at the commit), so that nothing is left however the
//   process ends, else named ".torvik-XXXXXX" (never in an append-only
//   folder), which every signal that can be caught and ends a process
//   removes before the process ends as the signal would;
// - where no temporary can be made anywhere (the folders say they cannot
//   take one), the output is opened as a plain write would and written in
//   place; so is a new output behind a link whose folder cannot be found
//   (no /proc), which a failed run then leaves behind.
// Only errors that say a folder or file system cannot take a temporary
// (EACCES, EPERM, EROFS, EOPNOTSUPP, EISDIR for O_TMPFILE, ENOENT from a
// missing /proc and the like) choose another way; any other (no descriptor,
// memory, room, inode or quota left, an I/O error) ends it here.
// Returns 1, or 0 with errno set and nothing printed (then nothing at name
// or beside it has changed).
int open_output(const char *name, output_file *out);

// Makes the written bytes the output, as the way chosen says: flushed and
// on disk (fsync) before the temporary gets the output's name; a new output
// linked in, an existing one renamed over, and the folder synced after
// (where the folder could only be opened as a path, the file is synced
// again after it has its name, which on journalled file systems takes the
// name along). The output's name is never opened again: a new output's name
// made meanwhile (by anyone: a file, a FIFO, a link, a folder) is replaced
// by a rename of the temporary (named at random first where it is
// unnamed), which follows no link and opens nothing, and where the kernel
// refuses that (another user's name in a sticky folder, a folder, an
// append-only folder) the run fails ("Cannot replace output file!") and
// leaves it. What is only learnt now sends the image into the existing
// file, through the descriptor of the open: a rename refused (a sticky
// folder, a bind-mounted file, another file system or project), a name that
// moved to another file meanwhile, or a file whose status, link count,
// attributes or flags changed since the open (its owner ran chmod, setfacl,
// chattr or ln: what changed stays). A copy-in clones the image into the
// existing file where the file system clones (btrfs, XFS, overlayfs over
// them: no data block is taken, and the kernel treats it as a write), then
// syncs it. Elsewhere it reserves room for the whole image in the file
// before a byte of it is overwritten, then copies and syncs it; where
// writing over the old bytes may take new blocks, which cannot be reserved
// (btrfs, unless the file is marked no-copy-on-write; blocks shared with a
// reflinked copy where the file system cannot unshare them first; a file
// system not known to write in place, such as overlayfs, FUSE or NFS, or
// one on a loop device whose file lies on such a one), it goes ahead only
// where the free room covers a second copy of the image (and a thirty-
// second of it and 4 MiB more), else fails with ENOSPC before writing, as a
// full disk would. Returns 1, or 0 after printing why through perror
// ("\nCannot write output file!", "\nCannot close output file!", "\nCannot
// replace output file!"). On failure no temporary is left (unless removing
// it fails too) and an existing output is as it was, except after a clone
// or copy that failed once begun (a failing disk; room that was judged, not
// reserved, taken meanwhile by another writer, a quota or the file system's
// own records), a write in place, or a failing sync of the folder after the
// rename (then the new output is in place).
int commit_output(output_file *out);

// Gives up the output: closes the stream and removes the temporary (and a
// new output written in place). Called by the destructor for what was not
// committed.
void abandon_output(output_file *out);

#endif
