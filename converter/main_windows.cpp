// The Windows entry point: the command line arrives as UTF-16, whatever the
// code page, and torvik works in UTF-8, so that every name Windows allows
// can be given and the PNG's title holds the name's UTF-8 bytes.
#include "platform.h"
#include "platform_windows.h"
#include "torvik.h"

#include <cstdio>
#include <string>
#include <vector>

int wmain(int argc, wchar_t **wargv)
{
    if (!open_standard_streams()) {
        perror("\nCannot open standard streams!");
        return 5;
    }
    // Standard error unbuffered wherever it goes, as the C library has it
    // on other systems: Windows's buffers it when it is not a console, so
    // that into a pipe or a log the messages would come only at the end,
    // and a run stopped by Ctrl-C would lose them.
    setvbuf(stderr, nullptr, _IONBF, 0);
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; i++)
        arguments.push_back(utf8_text(wargv[i]));
    std::vector<char *> argv;
    for (std::string &a : arguments)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return torvik_main(argc, argv.data());
}
