#include "torvik.h"

int main(int argc, char **argv)
{
    return torvik_main(argc, argv);
}
