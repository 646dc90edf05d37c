// The converter's option table as the option library's tests and fuzz target
// use it: a copy of the static one in converter/torvik.cpp, with the
// variables it fills. The option tests expect its usage listing byte for
// byte, and the end-to-end tests expect the same listing of the program.
#ifndef TORVIK_CONVERTER_OPTIONS_H
#define TORVIK_CONVERTER_OPTIONS_H

#include "cmdline.h"

namespace converter_options {

// help (long name only), verbose, version, and height and width with a
// required "%u" parameter.
extern int help, verbose, version, height_given, width_given;
extern int height, width;
extern const cmdoption converter_table[5];

}  // namespace converter_options

#endif
