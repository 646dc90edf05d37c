// cmdline: a small table-driven parser for a process's argument vector.
//
// The caller describes its options in a static table of cmdoption records,
// registers it with the argument vector once (cmdinit) and asks for a parse
// (cmdparse). The parser sets a flag for each option given, converts option
// parameters with sscanf straight into the caller's variables, records where
// the positional arguments stand (cmd_argpos, cmd_argcount) and reports the
// first command-line error on standard error. cmdusage prints a listing built
// from the same table.
//
// Syntax: "-x" or "+x" names a short option, "--name" a long one. A parameter
// is attached: "-h512", "--height=512"; it is never taken from the next
// argument, and short options are never grouped ("-vV" is v with parameter V).
// Every non-empty argument that starts with '-' or '+' is an option; all other
// non-empty arguments are positional; empty arguments are passed over.
//
// The library keeps one registration per process, allocates nothing, never
// ends the process and is not reentrant.
#ifndef TORVIK_CMDLINE_H
#define TORVIK_CMDLINE_H

#include <cstdio>

// One option of a table. The table, every text and variable it refers to and
// the argument vector must stay valid for as long as the library is used: the
// library keeps references to them and copies nothing.
struct cmdoption {
    // The one-letter name, matched case-sensitively after '-' or '+';
    // CMD_NOSHORT for an option that has a long name only.
    char shortopt;
    // The long name, matched case-sensitively after "--"; nullptr for an
    // option that has a short name only.
    const char *longopt;
    // Set to 0 for every record at the start of each parse, and to 1 when the
    // option is accepted. Never nullptr.
    int *found;
    // CMD_NOARG, CMD_OPTARG or CMD_REQARG.
    int argtype;
    // sscanf conversion with exactly one storing conversion, e.g. "%u"; also
    // shown as the Type column of the usage listing. nullptr for CMD_NOARG.
    const char *format;
    // Where the converted parameter is stored, of the type that format
    // stores. Never cleared by the parser: it keeps its default or the last
    // converted parameter. nullptr for CMD_NOARG.
    void *value;
};

constexpr char CMD_NOSHORT = '/';
constexpr int CMD_NOARG = 0;   // takes no parameter
constexpr int CMD_OPTARG = 1;  // parameter optional
constexpr int CMD_REQARG = 2;  // parameter required
constexpr int CMD_MAXARGS = 10;

// Results of the last parse: the argument-vector indices of the first
// CMD_MAXARGS positional arguments, in order, and how many there are.
// Read them; never write them.
extern int cmd_argpos[CMD_MAXARGS];
extern int cmd_argcount;

// Registers the table of count records and the argument vector. Returns 1, or
// 0 after reporting "Cannot initialize" when table or argv is null or count or
// argc is 0; a refused call leaves an earlier registration in force.
int cmdinit(const cmdoption *table, int count, int argc, const char *const *argv);

// Parses the registered vector from index first. Returns 1 when it got through
// the whole vector, 0 after reporting the first faulty argument through
// cmderror; what the arguments before it set stays set.
int cmdparse(int first);

// Writes "\nERROR in command line : <message>" to standard error and, when
// index is not 0 and names a registered argument, " in switch N:<index>
// '<argument>'". Ends without a line break.
void cmderror(const char *message, int index);

// Writes the four-column listing of the registered table to standard output.
void cmdusage();

// Writes the library's banner (name, authorship, revision) to stream and
// returns what the write returned.
int cmdbanner(FILE *stream);

// Debug dump of the registration; available only in a build with
// CMDLINEDEBUG, otherwise it reports that it is unavailable.
void cmdprint();

#endif
