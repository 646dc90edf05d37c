#include "platform.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

#ifdef _WIN32
const char null_device[] = "NUL";
#else
const char null_device[] = "/dev/null";
#endif

TEST(OpenInput, RefusesWhatCannotBeMeasuredWithItsMessage)
{
    scoped_temp_dir dir;
    std::filesystem::create_directory(dir / "folder");
    struct row {
        std::string name, err;
    } rows[] = {
        {dir / "missing.r32", "\nCannot open input file " + dir / "missing.r32" + "\n"},
        {dir / "folder", "\nERROR : Cannot measure input file " + dir / "folder" + ": it is a directory\n"},
        {null_device, "\nERROR : Cannot measure input file " + std::string(null_device) +
                          ": it is not a regular file\n"},
    };
    for (const row &r : rows) {
        FILE *in = reinterpret_cast<FILE *>(1);
        file_identity id;
        std::string err = capture(stderr, [&] { in = open_input(r.name.c_str(), &id); });
        EXPECT_EQ(nullptr, in) << r.name;
        EXPECT_EQ(r.err, err) << r.name;
    }
}

TEST(OpenInput, ReadsEveryByteAndKnowsTheFileByEachOfItsNames)
{
    scoped_temp_dir dir;
    // Bytes that a text-mode stream would end at (0x1A) or change (CR LF).
    const std::string bytes("\x00\x1a\x0d\x0a\x0a\x0d\xff\x1a", 8);
    write_file(dir / "in.r32", bytes);
    write_file(dir / "twin.r32", bytes);
    std::filesystem::create_hard_link(dir / "in.r32", dir / "link.r32");

    file_identity id;
    FILE *in = open_input((dir / "in.r32").c_str(), &id);
    ASSERT_NE(nullptr, in);
    EXPECT_EQ(bytes, read_stream(in));
    EXPECT_EQ(1, is_same_file((dir / "in.r32").c_str(), id));
    EXPECT_EQ(1, is_same_file((dir / "link.r32").c_str(), id));
    EXPECT_EQ(0, is_same_file((dir / "twin.r32").c_str(), id));
    EXPECT_EQ(0, is_same_file((dir / "missing.r32").c_str(), id));
    EXPECT_EQ(0, is_same_file((dir / "\xff.r32").c_str(), id));  // not UTF-8
    EXPECT_EQ(0, is_same_file(dir.path.c_str(), id));
}

TEST(Console, NeitherAFileNorTheNullDeviceIsOne)
{
    scoped_temp_dir dir;
    FILE *file = fopen((dir / "text").c_str(), "w");
    FILE *null = fopen(null_device, "w");
    ASSERT_NE(nullptr, file);
    ASSERT_NE(nullptr, null);
    EXPECT_EQ(0, is_console(file));
    EXPECT_EQ(0, is_console(null));
    fclose(file);
    fclose(null);
}

}  // namespace
