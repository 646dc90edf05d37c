#include "platform.h"
#include "torvik.h"

#include <cstdio>

int main(int argc, char **argv)
{
    // Before anything is opened: no file may become a standard stream.
    if (!open_standard_streams()) {
        perror("\nCannot open standard streams!");
        return 5;
    }
    return torvik_main(argc, argv);
}
