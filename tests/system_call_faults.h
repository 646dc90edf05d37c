// Faults injected through the POSIX layer's table of system calls
// (converter/system_calls.h). Linked into torvik_faults, the test build of
// the program, and into the output layer's unit tests; never into torvik.
//
// Every entry of the table is replaced by one that numbers its calls, then
// makes the call unless a rule or the sweep says otherwise. A rule names an
// entry, which of its calls it takes, and what it does there:
//
//   ENTRY[#N][~TEXT]=ACTION
//
// ENTRY is the entry's name (open, openat, fsync, renameat, pwrite, ...);
// #N takes its Nth call only (counted among those that ~TEXT takes), where
// without it every call is taken (a file system that lacks what the call
// asks for, for every file); ~TEXT takes only the calls whose name argument
// begins with TEXT: a path, an attribute's name, an ioctl's request
// (FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_IOC_FSGETXATTR, FS_IOC_FSSETXATTR,
// FS_IOC_FIEMAP, FICLONERANGE), or for ~O_TMPFILE, the opens that ask for an
// unnamed temporary. ACTION is
//   an error's name (EIO, ENOSPC, EBUSY, EPERM, ...): the call fails with
//       it, not made (a close closes all the same, then fails, as Linux's);
//   kill, or a signal's name (SIGHUP, SIGTERM): that signal, raised just
//       before the call (kill: SIGKILL); with "-after" (SIGHUP-after), just
//       after it;
//   short: a write or pwrite writes half of what it is asked (at least a
//       byte); empty: a read or pread reads nothing; gone: an open's path
//       is removed just before it.
// And one rule that is not an entry's: new=ENOMEM, operator new throwing
// std::bad_alloc (or returning null) while SIGTERM, one of the clean-up
// signals, is blocked; it counts as fired at each sigprocmask that blocks
// it. Rules are joined by "+" ("renameat#1=EBUSY+fallocate#1=EOPNOTSUPP").
//
// torvik_faults takes its rules from TORVIK_FAULTS (and a unit test linked
// with this module too). Where TORVIK_FAULT_LOG is the number of an open
// descriptor, each rule writes its own text and a line break there each
// time it acts, so that a test can tell a rule that fired from one that no
// longer meets its call. Where TORVIK_CALL_LOG is one, every call through
// the table is listed there ("openat#2 .torvik-Ab3dE9", the entry, its
// number and its name argument; " O_TMPFILE" after an open that asks for
// one), which is how a test finds the number of the call it means.
//
// The sweep of tests/crash_sweep_test.cpp is on where TORVIK_SWEEP_LOG is
// one: each call that changes or may fail on the disk (an open, a write, a
// reservation, a truncation, a sync, a change of owner, mode or attribute,
// a link, rename or unlink, a close) is numbered from 1 and logged there
// before it is made, one line each ("7 write 5 EIO ENOSPC EINTR (write#3)":
// its number, the call, its path or descriptor, the errors it may be made
// to fail with, and the entry and its own number; every open is "open"),
// with what an open returned ("= 5 2049:1234 file": the descriptor, the
// file's device and inode, and "file", "folder", "path" for an O_PATH one,
// or "other"), a dup ("= dup 5 6", not numbered) and a link or rename ("=
// 0", "= -1") on a line after it. With TORVIK_SWEEP_AT=N, TORVIK_SWEEP_DO=
// kill ends the process by SIGKILL before call N, term sends it SIGTERM
// there (then makes the call), and an error's name (EIO, ENOSPC, EINTR)
// makes call N fail with it, where it is one of the call's.
#ifndef TORVIK_SYSTEM_CALL_FAULTS_H
#define TORVIK_SYSTEM_CALL_FAULTS_H

#include <string>

// Replaces the rules in force (those of TORVIK_FAULTS at first) and numbers
// every entry's calls from 0 again. Returns false where a rule cannot be
// read (then none is in force).
bool set_faults(const std::string &rules);

// The rules that acted since set_faults, each once, joined by "+".
std::string faults_fired();

#endif
