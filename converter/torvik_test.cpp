/*
 * Checks derive_output_name against a table of input names and the output names expected for them.
 */
#include "torvik.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(OutputName, DerivedFromTheInputName)
{
    // An empty stem is allowed, so ".abc" becomes ".png"; a trailing dot is kept, so "x." becomes
    // "x..png".
    const struct {
        const char *input, *output;
    } cases[] = {
        {"x.raw", "x.png"},
        {"data/map.r32", "data/map.png"},
        {"x", "x.png"},
        {"x.f", "x.f.png"},
        {"x.tiff", "x.tiff.png"},
        {"x.", "x..png"},
        {"a.b/cde", "a.b/cde.png"},
        {"x.png", "x.png"},
        {".abc", ".png"},
        // The extension is looked for in the last path component only.
        {"./ab", "./ab.png"},
        {"d.x/a", "d.x/a.png"},
        {"../up.dir/tile", "../up.dir/tile.png"},
        {"/abs/a.b/c.r32", "/abs/a.b/c.png"},
    };
    // EXPECT_EQ lets the loop go on, so one run reports every mismatch.
    for (const auto &c : cases)
        EXPECT_EQ(c.output, derive_output_name(c.input)) << c.input;
}

}  // namespace
