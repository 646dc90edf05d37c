// Who made torvik and which revision this is: printed by the banner and the
// version report, and stored in every PNG written.
#ifndef TORVIK_IDENTITY_H
#define TORVIK_IDENTITY_H

#include "version.h"

// The authorship notice: the banner's second line, and after "torvik " the
// text of the PNG entry "Converted with".
#define TORVIK_NOTICE "version " TORVIK_VERSION ", (c) " TORVIK_RELEASE_YEAR " the torvik developers"

// The revision identification of the main module: printed by the version
// report and stored as the PNG entry "Version of torvik".
#define TORVIK_REVISION "$Id: torvik.cpp " TORVIK_VERSION " " TORVIK_RELEASE_DATE " $"

#endif
