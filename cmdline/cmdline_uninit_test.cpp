// Before any successful registration. Runs in a process of its own, since no
// call returns the library to this state.
#include "cmdline.h"

#include "test_support.h"

#include <gtest/gtest.h>

TEST(Uninitialised, ParseAndUsageRefuseWithOnlyTheirMessage)
{
    const char *argv[] = {"prog", "-x", nullptr};
    std::string err = capture(stderr, [&] { EXPECT_EQ(0, cmdinit(nullptr, 5, 2, argv)); });
    EXPECT_EQ("\nERROR in command line : Cannot initialize", err);

    captured parse = capture_both([] { EXPECT_EQ(0, cmdparse(1)); });
    EXPECT_EQ("\nERROR in command line : Not initialized! Call cmdinit() first!", parse.err);
    EXPECT_EQ("", parse.out);

    captured usage = capture_both([] { cmdusage(); });
    EXPECT_EQ("\nERROR in command line : Not initialized! Call cmdinit() first!", usage.err);
    EXPECT_EQ("", usage.out);

    // With no argument vector registered there is nothing to reference.
    EXPECT_EQ("\nERROR in command line : Unknown option",
              capture(stderr, [] { cmderror("Unknown option", 1); }));
}
