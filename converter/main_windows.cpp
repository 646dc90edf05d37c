// The Windows entry point: the command line arrives as UTF-16, whatever the
// code page, and torvik works in UTF-8, so that every name Windows allows
// can be given and the PNG's title holds the name's UTF-8 bytes.
#include "platform.h"
#include "platform_windows.h"
#include "torvik.h"

#include <string>
#include <vector>

int wmain(int argc, wchar_t **wargv)
{
    if (!open_standard_streams()) {
        perror("\nCannot open standard streams!");
        return 5;
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; i++)
        arguments.push_back(utf8_text(wargv[i]));
    std::vector<char *> argv;
    for (std::string &a : arguments)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return torvik_main(argc, argv.data());
}
