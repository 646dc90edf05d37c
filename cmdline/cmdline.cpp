/*
 * Works from one file-wide registration: cmdinit stores the table and the argument vector and
 * measures the column widths, and cmdparse and cmdusage refuse to run until that has succeeded
 * once. cmdparse walks the vector and hands each option to parse_option, which finds its record
 * through match_long or match_short and returns an error text instead of printing it, so that
 * cmdparse alone decides where the walk stops. Results leave through the table's own pointers and
 * through cmd_argpos and cmd_argcount.
 */
#include "cmdline.h"

#include "version.h"

#include <cstring>

int cmd_argpos[CMD_MAXARGS];
int cmd_argcount;

// The one registration of the process.
static const cmdoption *reg_table;
static int reg_count;
static int reg_argc;
static const char *const *reg_argv;
static int initialised;
static int longest_name;    // longest long name in the table
static int longest_format;  // longest format text in the table

int cmdinit(const cmdoption *table, int count, int argc, const char *const *argv)
{
    // Tested before the first store, so that a refused call changes nothing.
    if (table == nullptr || count == 0 || argc == 0 || argv == nullptr) {
        cmderror("Cannot initialize", 0);
        return 0;
    }
    reg_table = table;
    reg_count = count;
    reg_argc = argc;
    reg_argv = argv;
    cmd_argcount = 0;
    // Start again from 0, or a narrow table registered after a wide one would be listed with the
    // wide one's columns.
    longest_name = 0;
    longest_format = 0;
    for (int i = 0; i < count; i++) {
        if (table[i].longopt != nullptr && (int)strlen(table[i].longopt) > longest_name)
            longest_name = (int)strlen(table[i].longopt);
        if (table[i].format != nullptr && (int)strlen(table[i].format) > longest_format)
            longest_format = (int)strlen(table[i].format);
    }
    initialised = 1;
    return 1;
}

// Finds the record named by a long-form argument ("--" already skipped).
// Sets *param to the text after the first '=' or to nullptr.
static const cmdoption *match_long(const char *rest, const char **param)
{
    for (int i = 0; i < reg_count; i++) {
        const char *name = reg_table[i].longopt;
        if (name == nullptr)
            continue;
        size_t n = strlen(name);
        // The name must match and also end here: for "ab" the record "a" is passed over because
        // rest[1] is 'b'. When strncmp finds n equal characters, rest is at least that long, so
        // rest[n] can be read.
        if (strncmp(rest, name, n) != 0 || (rest[n] != '\0' && rest[n] != '='))
            continue;
        *param = rest[n] == '=' ? rest + n + 1 : nullptr;
        return &reg_table[i];
    }
    return nullptr;
}

static const cmdoption *match_short(char letter)
{
    // Records without a short name are skipped, or "-/" would match the first of them.
    for (int i = 0; i < reg_count; i++)
        if (reg_table[i].shortopt != CMD_NOSHORT && reg_table[i].shortopt == letter)
            return &reg_table[i];
    return nullptr;
}

// Handles the option argument at index; returns nullptr when it was accepted,
// or the message of the error it makes.
static const char *parse_option(int index)
{
    const char *arg = reg_argv[index];
    if (arg[1] == '\0')
        return "Too short 'short' option";

    const cmdoption *rec;
    const char *param = nullptr;
    if (arg[0] == '-' && arg[1] == '-') {
        if (arg[2] == '\0')
            return "Too short 'long' option";
        rec = match_long(arg + 2, &param);
        // Only a matched name sets param, so "--help=" gets this message while an unknown name
        // with '=' goes on to "Unknown option".
        if (param != nullptr && *param == '\0')
            return "Must specify a parameter after '='";
    } else {
        rec = match_short(arg[1]);
        // Whatever follows the letter is the parameter, even a '=': "-h=5" hands "=5" to "%u",
        // which rejects it.
        if (rec != nullptr && arg[2] != '\0')
            param = arg + 2;
    }

    if (rec == nullptr)
        return "Unknown option";
    if (param != nullptr && rec->argtype == CMD_NOARG)
        return "Parameter not needed";
    if (param == nullptr && rec->argtype == CMD_REQARG)
        return "Parameter required";
    // sscanf gives 1 for a stored value, 0 for a mismatch and EOF for blank text. Text after the
    // conversion is ignored, so "512x" passes as 512. The found flag is set only after this last
    // check, so a faulty option does not count as given.
    if (param != nullptr && sscanf(param, rec->format, rec->value) != 1)
        return "Wrong parameter value";
    *rec->found = 1;
    return nullptr;
}

int cmdparse(int first)
{
    if (!initialised) {
        cmderror("Not initialized! Call cmdinit() first!", 0);
        return 0;
    }
    // Cleared before the range test below, so that even a call with nothing to parse leaves no
    // flag set from an earlier one.
    for (int i = 0; i < reg_count; i++)
        *reg_table[i].found = 0;
    cmd_argcount = 0;
    if (first < 1 || reg_argc < 2 || first >= reg_argc)
        return 1;

    for (int i = first; i < reg_argc; i++) {
        const char *arg = reg_argv[i];
        if (arg == nullptr || arg[0] == '\0')
            continue;
        if (arg[0] != '-' && arg[0] != '+') {
            // An eleventh positional argument is dropped without an error; the test keeps the
            // index inside the array.
            if (cmd_argcount < CMD_MAXARGS)
                cmd_argpos[cmd_argcount++] = i;
            continue;
        }
        const char *error = parse_option(i);
        if (error != nullptr) {
            cmderror(error, i);
            return 0;
        }
    }
    return 1;
}

void cmderror(const char *message, int index)
{
    fprintf(stderr, "\nERROR in command line : %s", message);
    // reg_argv is null until a registration succeeds, and cmdinit and cmdparse can report errors
    // before that.
    if (reg_argv != nullptr && index > 0 && index < reg_argc && reg_argv[index] != nullptr)
        fprintf(stderr, " in switch N:%d '%s'", index, reg_argv[index]);
}

static void repeat(char c, int count)
{
    for (int i = 0; i < count; i++)
        putchar(c);
}

void cmdusage()
{
    if (!initialised) {
        cmderror("Not initialized! Call cmdinit() first!", 0);
        return;
    }
    // Six is the width of "(none)", which has to fit in either column.
    int long_width = longest_name < 6 ? 6 : longest_name;
    int type_width = longest_format < 6 ? 6 : longest_format;

    fputs("\n\nShort   Long", stdout);
    // Title and padding add up to long_width + 2, the column and its gap: 4 + 5 for a width of 7.
    // The rows below pad to the same sum.
    repeat(' ', long_width - 2);
    fputs("Parameter     Type", stdout);
    fputs("\n------  ", stdout);
    repeat('-', long_width);
    fputs("  ------------  ", stdout);
    repeat('-', type_width);

    for (int i = 0; i < reg_count; i++) {
        const cmdoption *rec = &reg_table[i];
        putchar('\n');
        if (rec->shortopt == CMD_NOSHORT)
            fputs("(none)  ", stdout);
        else
            printf("-%c      ", rec->shortopt);
        if (rec->longopt != nullptr) {
            fputs(rec->longopt, stdout);
            repeat(' ', long_width - (int)strlen(rec->longopt) + 2);
        } else {
            fputs("(none)", stdout);
            repeat(' ', long_width - 4);
        }
        if (rec->argtype == CMD_NOARG) {
            fputs("(not needed)  (none)", stdout);
        } else {
            fputs(rec->argtype == CMD_OPTARG ? "(optional)    " : "(required)    ", stdout);
            fputs(rec->format, stdout);
        }
    }
    putchar('\n');
}

int cmdbanner(FILE *stream)
{
    return fprintf(stream, "\ncmdline version " TORVIK_VERSION ", (c) " TORVIK_RELEASE_YEAR
                           " the torvik developers\n"
                           "$Id: cmdline.cpp " TORVIK_VERSION " " TORVIK_RELEASE_DATE " $\n");
}

void cmdprint()
{
#ifdef CMDLINEDEBUG
    fprintf(stderr, "\ncmdline: initialised %d, %d records, %d arguments\n", initialised,
            reg_count, reg_argc);
    for (int i = 0; i < reg_count; i++) {
        const cmdoption *rec = &reg_table[i];
        fprintf(stderr, "  '%c' %s found %d argtype %d format %s\n", rec->shortopt,
                rec->longopt ? rec->longopt : "(none)", *rec->found, rec->argtype,
                rec->format ? rec->format : "(none)");
    }
    for (int i = 0; i < cmd_argcount; i++)
        fprintf(stderr, "  positional %d: index %d '%s'\n", i, cmd_argpos[i],
                reg_argv[cmd_argpos[i]]);
#else
    cmderror("To use cmdprint() compile with CMDLINEDEBUG!\n", 0);
#endif
}
