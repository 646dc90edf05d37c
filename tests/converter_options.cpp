/*
 * Defines the option table and the globals its rows point to.
 */
#include "converter_options.h"

namespace converter_options {

// Static storage, so all of these start at zero.
int help, verbose, version, height_given, width_given;
int height, width;
// A new row needs both this bound and the header's raised.
const cmdoption converter_table[5] = {
    {CMD_NOSHORT, "help", &help, CMD_NOARG, nullptr, nullptr},
    {'v', "verbose", &verbose, CMD_NOARG, nullptr, nullptr},
    {'V', "version", &version, CMD_NOARG, nullptr, nullptr},
    {'h', "height", &height_given, CMD_REQARG, "%u", &height},
    {'w', "width", &width_given, CMD_REQARG, "%u", &width},
};

}  // namespace converter_options
