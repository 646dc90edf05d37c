/*
 * Checks the command-line library through its public calls, comparing return values, flags, stored
 * values, positional indices and the exact text of both output streams. A test builds an argument
 * vector, registers it with a table through cmdinit, then runs a parse, an error report or a usage
 * listing while the output is captured. The registration, the flags, the converted values and the
 * positional results are process-wide and outlive a test. A test therefore registers its own
 * vector before it uses one, and presets the variables whose old contents could hide a mistake.
 */
#include "cmdline.h"

#include "converter_options.h"
#include "test_support.h"
#include "version.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

// The converter's table: help (long name only), verbose, version, and height
// and width with a required "%u" parameter. It is always registered as its
// first five records, followed here by a sixth beyond the count, where the
// parser must never look.
using namespace converter_options;
int beyond_count;
// The copied records carry the same pointers as converter_table, so a parse with this array still
// sets the variables in converter_options. The rows "-x" and "--extra" in the case table expect
// "Unknown option", which fails if the parser reads the sixth record.
const cmdoption converter_and_extra[] = {
    converter_table[0], converter_table[1], converter_table[2], converter_table[3],
    converter_table[4], {'x', "extra", &beyond_count, CMD_NOARG, nullptr, nullptr},
};
// Counts converter_table, not the array above. A record added to converter_table must also be
// copied into the array, or this count would take in the "extra" record.
const int converter_count = (int)std::size(converter_table);

// An argument vector that outlives the parse; "prog" is entry 0. The entry
// after the last is an option rather than main's null pointer, so that
// reading beyond argc shows.
struct argv_holder {
    // Owns the characters that ptrs points to. The library copies nothing, so a holder has to live
    // until the last library call that uses its registration.
    std::vector<std::string> args;
    std::vector<const char *> ptrs;
    explicit argv_holder(std::vector<std::string> a) : args(std::move(a))
    {
        // The insert has to come before the pointers are taken, because it moves the strings and
        // may reallocate the vector, which would leave earlier c_str() results dangling.
        args.insert(args.begin(), "prog");
        for (const std::string &s : args)
            ptrs.push_back(s.c_str());
        ptrs.push_back("-v");
    }
    // Taken from args, not from ptrs, which is one entry longer: {"-v", "in.raw"} gives argc 3
    // while ptrs[3] is the extra "-v".
    int argc() const { return (int)args.size(); }
};

// One row of the parse table: the arguments after "prog" and everything that must hold once
// cmdparse(1) has returned. The err text is compared whole, so an empty string demands a silent
// parse.
struct parse_case {
    std::vector<std::string> args;
    int result;
    // help, verbose, version, height given, width given
    std::vector<int> flags;
    int height, width;  // keep: left at the default
    // Expected argument-vector indices, counted with "prog" as 0, so the first argument given is
    // 1.
    std::vector<int> positions;
    std::string err;
};

// Builds the full report for a faulty argument: ("Unknown option", 1, "-H") gives "\nERROR in
// command line : Unknown option in switch N:1 '-H'", with no line break at the end.
std::string error_at(const std::string &message, int index, const std::string &arg)
{
    return "\nERROR in command line : " + message + " in switch N:" + std::to_string(index) +
           " '" + arg + "'";
}

const std::vector<int> none = {0, 0, 0, 0, 0};
const int keep = 12345;  // a value the parse must not touch

// Conversions follow sscanf: "%u" skips the blank in "-h 7" and stops at the x in "-h512x", but
// "-h " holds no digit and fails. 2147483648 is 2^31, whose 32-bit pattern reads as INT32_MIN.
// "-/" must stay unknown although '/' is the CMD_NOSHORT mark in the help record. An empty
// argument is skipped but keeps its index, so "a", "", "b" gives 1 and 3. Of twelve positionals
// only ten are recorded. After an error, earlier results stay and later arguments go unreported,
// as with "-Z".
const parse_case cases[] = {
    {{"-"}, 0, none, keep, keep, {}, error_at("Too short 'short' option", 1, "-")},
    {{"+"}, 0, none, keep, keep, {}, error_at("Too short 'short' option", 1, "+")},
    {{"--"}, 0, none, keep, keep, {}, error_at("Too short 'long' option", 1, "--")},
    {{"---"}, 0, none, keep, keep, {}, error_at("Unknown option", 1, "---")},
    {{"--help"}, 1, {1, 0, 0, 0, 0}, keep, keep, {}, ""},
    {{"--help=yes"}, 0, none, keep, keep, {}, error_at("Parameter not needed", 1, "--help=yes")},
    {{"--help="}, 0, none, keep, keep, {}, error_at("Must specify a parameter after '='", 1, "--help=")},
    {{"--hel"}, 0, none, keep, keep, {}, error_at("Unknown option", 1, "--hel")},
    {{"--helpme"}, 0, none, keep, keep, {}, error_at("Unknown option", 1, "--helpme")},
    {{"--verbosX"}, 0, none, keep, keep, {}, error_at("Unknown option", 1, "--verbosX")},
    {{"-/"}, 0, none, keep, keep, {}, error_at("Unknown option", 1, "-/")},
    {{"+v"}, 1, {0, 1, 0, 0, 0}, keep, keep, {}, ""},
    {{"-V", "--verbose"}, 1, {0, 1, 1, 0, 0}, keep, keep, {}, ""},
    {{"-vV"}, 0, none, keep, keep, {}, error_at("Parameter not needed", 1, "-vV")},
    {{"-H"}, 0, none, keep, keep, {}, error_at("Unknown option", 1, "-H")},
    {{"--Help"}, 0, none, keep, keep, {}, error_at("Unknown option", 1, "--Help")},
    {{"-h512"}, 1, {0, 0, 0, 1, 0}, 512, keep, {}, ""},
    {{"--height=512"}, 1, {0, 0, 0, 1, 0}, 512, keep, {}, ""},
    {{"+w77"}, 1, {0, 0, 0, 0, 1}, keep, 77, {}, ""},
    {{"-h512x"}, 1, {0, 0, 0, 1, 0}, 512, keep, {}, ""},
    {{"-h 7"}, 1, {0, 0, 0, 1, 0}, 7, keep, {}, ""},
    {{"-h-1"}, 1, {0, 0, 0, 1, 0}, -1, keep, {}, ""},  // "%u" reads -1 as 2^32 - 1
    {{"-h2147483648"}, 1, {0, 0, 0, 1, 0}, INT32_MIN, keep, {}, ""},
    {{"-h3", "-h5"}, 1, {0, 0, 0, 1, 0}, 5, keep, {}, ""},
    {{"-hx"}, 0, none, keep, keep, {}, error_at("Wrong parameter value", 1, "-hx")},
    {{"-h "}, 0, none, keep, keep, {}, error_at("Wrong parameter value", 1, "-h ")},
    {{"--height=x"}, 0, none, keep, keep, {}, error_at("Wrong parameter value", 1, "--height=x")},
    {{"--height="}, 0, none, keep, keep, {}, error_at("Must specify a parameter after '='", 1, "--height=")},
    {{"--height=1=2"}, 1, {0, 0, 0, 1, 0}, 1, keep, {}, ""},
    {{"-h", "512"}, 0, none, keep, keep, {}, error_at("Parameter required", 1, "-h")},
    {{"--height", "512"}, 0, none, keep, keep, {}, error_at("Parameter required", 1, "--height")},
    {{"-5"}, 0, none, keep, keep, {}, error_at("Unknown option", 1, "-5")},
    {{"--extra"}, 0, none, keep, keep, {}, error_at("Unknown option", 1, "--extra")},
    // '+' names short options only: this is the short option '-'.
    {{"+-version"}, 0, none, keep, keep, {}, error_at("Unknown option", 1, "+-version")},
    {{"in.raw", "-h512", "out.png"}, 1, {0, 0, 0, 1, 0}, 512, keep, {1, 3}, ""},
    {{"a", "", "b"}, 1, none, keep, keep, {1, 3}, ""},
    {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}, 1, none, keep, keep,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, ""},
    {{"a.raw", "-v", "-x", "in.raw"}, 0, {0, 1, 0, 0, 0}, keep, keep, {1},
     error_at("Unknown option", 3, "-x")},
    {{"-v", "-x", "-Z"}, 0, {0, 1, 0, 0, 0}, keep, keep, {}, error_at("Unknown option", 2, "-x")},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// parse_case. Without it a failing row would be shown as raw bytes. The quotes make an empty
// argument visible.
void PrintTo(const parse_case &c, std::ostream *os)
{
    for (const std::string &a : c.args)
        *os << "'" << a << "' ";
}

class ParseTable : public ::testing::TestWithParam<parse_case> {};

TEST_P(ParseTable, SetsFlagsValuesPositionsAndReportsTheFirstError)
{
    const parse_case &c = GetParam();
    argv_holder argv(c.args);
    ASSERT_EQ(1, cmdinit(converter_and_extra, converter_count, argv.argc(), argv.ptrs.data()));
    // The parser never clears values, so without this reset a row that expects keep would see the
    // height of an earlier row. The flags are deliberately not reset: clearing them is the
    // parser's job, and a leftover 1 shows up below.
    height = width = keep;
    // Neither of cmdparse's results, so a parse that never ran cannot pass for one that returned 0
    // or 1.
    int result = -2;
    captured out = capture_both([&] { result = cmdparse(1); });

    EXPECT_EQ(c.result, result);
    // The order has to match that of parse_case::flags.
    EXPECT_EQ(c.flags, (std::vector<int>{help, verbose, version, height_given, width_given}));
    EXPECT_EQ(c.height, height);
    EXPECT_EQ(c.width, width);
    // Only the first cmd_argcount entries belong to this parse, so the comparison stops there.
    EXPECT_EQ(c.positions, std::vector<int>(cmd_argpos, cmd_argpos + cmd_argcount));
    EXPECT_EQ(c.err, out.err);
    EXPECT_EQ("", out.out);
}

INSTANTIATE_TEST_SUITE_P(ConverterTable, ParseTable, ::testing::ValuesIn(cases));

TEST(Parse, AgainClearsFlagsAndPositionsButKeepsValues)
{
    // The first parse sets every flag, the first and the last record's too.
    argv_holder first({"in.raw", "--help", "-v", "-V", "-h9", "-w4"});
    cmdinit(converter_and_extra, converter_count, first.argc(), first.ptrs.data());
    ASSERT_EQ(1, cmdparse(1));
    ASSERT_EQ((std::vector<int>{1, 1, 1, 1, 1}),
              (std::vector<int>{help, verbose, version, height_given, width_given}));
    ASSERT_EQ(9, height);

    // Gives neither -h nor -w, so the 9 and 4 expected below can only be left from the first
    // parse, while the flags and positions must be fresh.
    argv_holder second({"-v"});
    cmdinit(converter_and_extra, converter_count, second.argc(), second.ptrs.data());
    ASSERT_EQ(1, cmdparse(1));
    EXPECT_EQ((std::vector<int>{0, 1, 0, 0, 0}),
              (std::vector<int>{help, verbose, version, height_given, width_given}));
    EXPECT_EQ(9, height);
    EXPECT_EQ(4, width);
    EXPECT_EQ(0, cmd_argcount);
}

TEST(Parse, NothingToParseReturnsOneWithEveryFlagClear)
{
    argv_holder some({"-v", "in.raw"});
    argv_holder only_name({});
    // With argc 3, a start at 3 would hit the holder's extra "-v" if the bound were one too high,
    // and 7 lies past the whole array. Starts of 0 and -1 must also parse nothing, although a real
    // "-v" stands at index 1.
    struct {
        const argv_holder *argv;
        int first;
    } runs[] = {{&some, 3}, {&some, 7}, {&some, 0}, {&some, -1}, {&only_name, 1}};
    for (const auto &r : runs) {
        // Set beforehand so that the 0 expected below proves that even an empty parse clears the
        // flags.
        verbose = 1;
        cmdinit(converter_and_extra, converter_count, r.argv->argc(), r.argv->ptrs.data());
        std::string err = capture(stderr, [&] { EXPECT_EQ(1, cmdparse(r.first)); });
        EXPECT_EQ(0, verbose) << "first " << r.first;
        EXPECT_EQ(0, cmd_argcount);
        EXPECT_EQ("", err);
    }
}

TEST(Init, RefusalKeepsTheEarlierRegistration)
{
    argv_holder good({"-v"});
    // Holds an option the table does not know. Had a refused call replaced the vector, the final
    // parse would return 0 and leave verbose at 0.
    argv_holder other({"-x"});
    ASSERT_EQ(1, cmdinit(converter_and_extra, converter_count, good.argc(), good.ptrs.data()));
    const char *const *no_argv = nullptr;
    // Each row spoils exactly one argument and keeps the others valid, so each refusal is tested
    // by itself.
    struct {
        const cmdoption *table;
        int count, argc;
        const char *const *argv;
    } refused[] = {{nullptr, converter_count, other.argc(), other.ptrs.data()},
                   {converter_and_extra, 0, other.argc(), other.ptrs.data()},
                   {converter_and_extra, converter_count, 0, other.ptrs.data()},
                   {converter_and_extra, converter_count, other.argc(), no_argv}};
    for (const auto &r : refused) {
        std::string err =
            capture(stderr, [&] { EXPECT_EQ(0, cmdinit(r.table, r.count, r.argc, r.argv)); });
        EXPECT_EQ("\nERROR in command line : Cannot initialize", err);
    }
    EXPECT_EQ(1, cmdparse(1));
    EXPECT_EQ(1, verbose);
}

TEST(Error, ReferencesTheArgumentOnlyForANonZeroIndex)
{
    // Makes argc 3, so the last check below asks for index 3, where the holder's extra "-v"
    // stands. A bound one too high would quote it.
    argv_holder argv({"-hx", "b"});
    cmdinit(converter_and_extra, converter_count, argv.argc(), argv.ptrs.data());
    EXPECT_EQ("\nERROR in command line : height must be greater than 1",
              capture(stderr, [] { cmderror("height must be greater than 1", 0); }));
    EXPECT_EQ("\nERROR in command line : Wrong parameter value in switch N:1 '-hx'",
              capture(stderr, [] { cmderror("Wrong parameter value", 1); }));
    // An index past the registered arguments names none of them.
    EXPECT_EQ("\nERROR in command line : Unknown option",
              capture(stderr, [&] { cmderror("Unknown option", argv.argc()); }));
}

// The Long column is 7 wide for "verbose" and "version", and the Type column 6 for "(none)". The
// "%u" must come out literally, so the library may not use a format text as its own printf format.
const std::string converter_listing =
    "\n\n"
    "Short   Long     Parameter     Type\n"
    "------  -------  ------------  ------\n"
    "(none)  help     (not needed)  (none)\n"
    "-v      verbose  (not needed)  (none)\n"
    "-V      version  (not needed)  (none)\n"
    "-h      height   (required)    %u\n"
    "-w      width    (required)    %u\n";

TEST(Usage, ListsTheConverterTableByteForByte)
{
    argv_holder argv({});
    cmdinit(converter_and_extra, converter_count, argv.argc(), argv.ptrs.data());
    captured c = capture_both([] { cmdusage(); });
    EXPECT_EQ(converter_listing, c.out);
    EXPECT_EQ("", c.err);
}

// One record, wider than the converter's table in both the Long and the Type
// column.
int f_level;
// Room for the 15 characters that "%15[a-z]" can store and the terminating null.
char level[16];
const cmdoption wide_table[] = {
    {'l', "level-of-detail", &f_level, CMD_OPTARG, "%15[a-z]", level},
};

// Both widths come from this record: 15 for "level-of-detail" and 8 for "%15[a-z]". Listing the
// converter's table afterwards shows that the widths are worked out anew and not kept as a running
// maximum.
TEST(Usage, ListsEachRegisteredTableAsWideAsItsOwnNames)
{
    argv_holder argv({});
    cmdinit(wide_table, 1, argv.argc(), argv.ptrs.data());
    EXPECT_EQ("\n\n"
              "Short   Long             Parameter     Type\n"
              "------  ---------------  ------------  --------\n"
              "-l      level-of-detail  (optional)    %15[a-z]\n",
              capture(stdout, [] { cmdusage(); }));
    // A narrower table registered next is listed as if it were the first.
    cmdinit(converter_and_extra, converter_count, argv.argc(), argv.ptrs.data());
    EXPECT_EQ(converter_listing, capture(stdout, [] { cmdusage(); }));
}

// A table with short names only, an option without any name, an optional
// parameter, a long name that is a prefix of another and a long format.
int f_a, f_ab, f_x, f_hidden;
// 31 characters from "%31[^,]" and the terminating null.
char text_value[32];
double number;
// "a" stands before "ab", so a lookup that accepted a mere prefix would take "--ab" for "a". The
// record without a name can be listed but no argument can select it.
const cmdoption other_table[] = {
    {'x', nullptr, &f_x, CMD_OPTARG, "%lf", &number},
    {CMD_NOSHORT, nullptr, &f_hidden, CMD_NOARG, nullptr, nullptr},
    {CMD_NOSHORT, "a", &f_a, CMD_REQARG, "%31[^,]", text_value},
    {CMD_NOSHORT, "ab", &f_ab, CMD_NOARG, nullptr, nullptr},
};

TEST(Usage, WidensColumnsForLongFormatsAndShowsMissingNames)
{
    argv_holder argv({});
    cmdinit(other_table, 4, argv.argc(), argv.ptrs.data());
    EXPECT_EQ("\n\n"
              "Short   Long    Parameter     Type\n"
              "------  ------  ------------  -------\n"
              "-x      (none)  (optional)    %lf\n"
              "(none)  (none)  (not needed)  (none)\n"
              "(none)  a       (required)    %31[^,]\n"
              "(none)  ab      (not needed)  (none)\n",
              capture(stdout, [] { cmdusage(); }));
}

TEST(Parse, OtherTableOptionalParametersAndPrefixNames)
{
    // The name ends at the first '=', so the parameter of "--a=b=c" is "b=c", which the format
    // reads whole because it stops only at a comma. The bare "-x" is accepted without a parameter,
    // then "+x2.5" sets the same flag and stores 2.5.
    argv_holder argv({"--a=b=c", "--ab", "-x", "+x2.5"});
    cmdinit(other_table, 4, argv.argc(), argv.ptrs.data());
    number = 0;
    EXPECT_EQ(1, cmdparse(1));
    EXPECT_STREQ("b=c", text_value);
    EXPECT_EQ(1, f_a);
    EXPECT_EQ(1, f_ab);
    EXPECT_EQ(1, f_x);
    EXPECT_EQ(2.5, number);
    EXPECT_EQ(0, f_hidden);

    argv_holder bare({"-x"});
    cmdinit(other_table, 4, bare.argc(), bare.ptrs.data());
    number = 7;
    EXPECT_EQ(1, cmdparse(1));
    EXPECT_EQ(1, f_x);
    EXPECT_EQ(7, number);  // an optional parameter not given leaves the value alone
}

TEST(Banner, NamesTheLibraryAndItsRevision)
{
    std::string text = capture(stdout, [] { cmdbanner(stdout); });
    // The release as the CMake project sets it.
    EXPECT_EQ("\ncmdline version " TORVIK_VERSION ", (c) " TORVIK_RELEASE_YEAR
              " the torvik developers\n$Id: cmdline.cpp " TORVIK_VERSION " " TORVIK_RELEASE_DATE
              " $\n",
              text);
}

// Holds for a build without CMDLINEDEBUG. The line break at the end is part of the message, since
// cmderror adds none.
TEST(Print, SaysItNeedsTheDebugBuild)
{
    EXPECT_EQ("\nERROR in command line : To use cmdprint() compile with CMDLINEDEBUG!\n",
              capture(stderr, [] { cmdprint(); }));
}

}  // namespace
