// libFuzzer target for the option library. The input is an argument vector:
// its first byte picks the table, the rest are the arguments, separated by
// NUL bytes. Checks what every parse must leave, whatever the arguments.
#include "cmdline.h"

#include "converter_options.h"
#include "test_support.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace {

using converter_options::converter_table;

// A record that no argument can name, a long name that is a prefix of
// another, an optional text parameter bounded by its format, and other
// conversions.
int nameless, name_given, namespace_given, ratio_given, quiet;
char name[32];
int space;
double ratio;
const cmdoption other_table[] = {
    {CMD_NOSHORT, nullptr, &nameless, CMD_NOARG, nullptr, nullptr},
    {'n', "name", &name_given, CMD_OPTARG, "%31[^,]", name},
    {'N', "namespace", &namespace_given, CMD_REQARG, "%d", &space},
    {'r', nullptr, &ratio_given, CMD_REQARG, "%lf", &ratio},
    {'q', "quiet", &quiet, CMD_NOARG, nullptr, nullptr},
};
static_assert(std::size(other_table) == std::size(converter_table),
              "the checks take both tables to hold as many records");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::vector<std::string> args = {"prog", ""};
    for (size_t i = 1; i < size; i++) {
        if (data[i] == '\0')
            args.emplace_back();
        else
            args.back() += (char)data[i];
    }
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const int argc = (int)args.size();

    const cmdoption *table = data[0] & 1 ? other_table : converter_table;
    const int records = (int)std::size(converter_table);  // both tables
    require(cmdinit(table, records, argc, argv.data()) == 1);
    int result = cmdparse(1);

    require(result == 0 || result == 1);
    require(cmd_argcount >= 0 && cmd_argcount <= CMD_MAXARGS);
    int positional = 0;
    for (int i = 1; i < argc; i++)
        positional += args[i][0] != '\0' && args[i][0] != '-' && args[i][0] != '+';
    // A whole parse records every positional argument, up to the limit.
    if (result == 1)
        require(cmd_argcount == (positional < CMD_MAXARGS ? positional : CMD_MAXARGS));
    for (int k = 0; k < cmd_argcount; k++) {
        int at = cmd_argpos[k];
        require(at >= 1 && at < argc);
        require(k == 0 || at > cmd_argpos[k - 1]);
        char first = args[at][0];
        require(first != '\0' && first != '-' && first != '+');
    }
    for (int i = 0; i < records; i++)
        require(*table[i].found == 0 || *table[i].found == 1);
    require(nameless == 0);
    require(name[sizeof name - 1] == '\0');
    return 0;
}
