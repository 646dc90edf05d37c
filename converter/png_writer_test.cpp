// What the writer adds to the output layer: libpng's calls, the chunks and
// samples of the PNG, its messages and its failure paths. How the file is
// replaced, its temporaries, modes, links and devices are the output
// layer's, held in output_file_test.cpp and the end-to-end rows.
#include "png_writer.h"

#include "test_support.h"
#include "version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps the return value beside the captured text of both streams, since a test here often has to
// check that the two agree.
struct write_result {
    int result;
    std::string out, err;
};

// Runs write_png with standard output and standard error captured. The size of samples is not
// checked against width x height, so a caller whose header libpng accepts must pass at least that
// many values.
write_result write(const std::string &name, const std::vector<uint16_t> &samples, uint32_t width,
                   uint32_t height)
{
    write_result r;
    captured c = capture_both([&] { r.result = write_png(name.c_str(), samples.data(), width, height); });
    r.out = c.out;
    r.err = c.err;
    return r;
}

TEST(WritePng, OnePixelFileChunkByChunk)
{
    scoped_temp_dir dir;
    const std::string name = dir / "one.png";
    // 258 is 0x0102: its two bytes differ, so a missing or doubled byte swap shows in the sample
    // read back.
    write_result r = write(name, {258}, 1, 1);
    ASSERT_EQ(1, r.result);
    // No percentages are expected: write_png installs its row callback only where standard error
    // is a console.
    EXPECT_EQ("\n" + name + " opened for writing\nWriting PNG file ...\rWriting PNG file DONE\n",
              r.err);
    EXPECT_EQ("", r.out);

    png_file png = read_png(name);
    ASSERT_EQ("", png.error);
    EXPECT_TRUE(png.crc_ok);
    // Seven is the least possible: the five chunks checked next, one IDAT and IEND.
    ASSERT_GE(png.chunk_types.size(), 7u);
    std::vector<std::string> head(png.chunk_types.begin(), png.chunk_types.begin() + 5);
    EXPECT_EQ((std::vector<std::string>{"IHDR", "sBIT", "tEXt", "tEXt", "tEXt"}), head);
    // libpng may split the image data over several IDAT chunks, so their number is left open; the
    // bound stops short of the last chunk, which must be IEND.
    for (size_t i = 5; i + 1 < png.chunk_types.size(); i++)
        EXPECT_EQ("IDAT", png.chunk_types[i]);
    EXPECT_EQ("IEND", png.chunk_types.back());

    // Width 1 and height 1 as four bytes each, depth 0x10 = 16, then four zeros for colour type,
    // compression, filter and interlace. The explicit length 13 keeps the zero bytes in the
    // string.
    EXPECT_EQ(std::string("\0\0\0\1\0\0\0\1\x10\0\0\0\0", 13), png.chunk_data[0]);
    EXPECT_EQ("\x10", png.chunk_data[1]);
    // A tEXt chunk is keyword, zero byte, text. The lengths here and below count that zero: 5 + 1
    // for this keyword, 14 + 1 and 17 + 1 for the next two.
    EXPECT_EQ(std::string("Title\0", 6) + name, png.chunk_data[2]);
    // The release as the CMake project sets it.
    EXPECT_EQ(std::string("Converted with", 15) + "torvik version " TORVIK_VERSION ", (c) " +
                  TORVIK_RELEASE_YEAR " the torvik developers",
              png.chunk_data[3]);
    EXPECT_EQ(std::string("Version of torvik", 18) +
                  "$Id: torvik.cpp " TORVIK_VERSION " " TORVIK_RELEASE_DATE " $",
              png.chunk_data[4]);
    EXPECT_EQ("", png.chunk_data.back());

    EXPECT_EQ(1u, png.width);
    EXPECT_EQ(16, png.bit_depth);
    EXPECT_EQ(0, png.color_type);
    EXPECT_EQ(0, png.interlace);
    // Most significant byte first in the file: 258 stays 258, not 513.
    EXPECT_EQ(std::vector<uint16_t>{258}, png.samples);
}

TEST(WritePng, RowsAndColumnsKeepTheirPlaces)
{
    scoped_temp_dir dir;
    // Three columns by two rows, so swapped dimensions cannot pass, and values with unequal bytes,
    // so a wrong byte order cannot either: 0x0100 would come back as 1.
    const std::vector<uint16_t> samples = {1, 2, 3, 0x0100, 0xfffe, 0x8001};
    const std::vector<uint16_t> before = samples;
    ASSERT_EQ(1, write(dir / "grid.png", samples, 3, 2).result);
    png_file png = read_png(dir / "grid.png");
    EXPECT_EQ(3u, png.width);
    EXPECT_EQ(2u, png.height);
    EXPECT_EQ(samples, png.samples);
    EXPECT_EQ(before, samples);  // the buffer is only read
}

TEST(WritePng, OutputThatCannotBeOpened)
{
    scoped_temp_dir dir;
    mkdir((dir / "folder.png").c_str(), 0755);
    // The first name lies in a folder that does not exist, the second is itself a folder.
    for (const std::string &name : {dir / "missing/out.png", dir / "folder.png"}) {
        write_result r = write(name, {1}, 1, 1);
        EXPECT_EQ(0, r.result);
        EXPECT_EQ("\nCannot open output file " + name + "\n", r.err);
        EXPECT_EQ("", r.out);
    }
    // Neither attempt may leave a temporary behind or create the missing folder.
    EXPECT_EQ(std::vector<std::string>{"folder.png"}, entries(dir.path));
}

// These sizes are refused while the header is written, before any row is handed over, so the
// failure comes after the output was opened but before it is committed.
TEST(WritePng, LibpngRefusalLeavesAnyExistingFileAsItWas)
{
    const struct {
        uint32_t width, height;
        std::string libpng_lines;
    } cases[] = {
        {0, 1, "libpng warning: Image width is zero in IHDR\nlibpng error: Invalid IHDR data\n"},
        {1, 0, "libpng warning: Image height is zero in IHDR\nlibpng error: Invalid IHDR data\n"},
        {1000001, 1,
         "libpng warning: Image width exceeds user limit in IHDR\nlibpng error: Invalid IHDR data\n"},
    };
    // Sized for the widest case, one past libpng's default limit of 1000000 columns; the other
    // cases reuse it.
    std::vector<uint16_t> samples(1000001, 1);
    for (const auto &c : cases) {
        for (bool existing : {false, true}) {
            scoped_temp_dir dir;
            const std::string name = dir / "out.png";
            if (existing)
                write_file(name, "previous image");
            write_result r = write(name, samples, c.width, c.height);
            EXPECT_EQ(0, r.result);
            const std::string head = "\n" + name + " opened for writing\nWriting PNG file ..." +
                                     c.libpng_lines + "\nError in pnglib!: ";
            // perror ends the message with the text for errno, which a refusal by libpng does not
            // determine, so only the part before it is compared.
            EXPECT_EQ(head, r.err.substr(0, head.size())) << c.width << " x " << c.height;
            EXPECT_EQ('\n', r.err.back());
            if (existing) {
                EXPECT_EQ("previous image", read_file(name));
                EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir.path));
            } else {
                EXPECT_EQ(std::vector<std::string>{}, entries(dir.path));
            }
        }
    }
}

// The device is a node of the test's own (see device_node).
TEST(WritePng, LargeImageToAFullDeviceFailsInsideLibpng)
{
    // Big enough that libpng's own writes fail before the final flush.
    std::vector<uint16_t> samples(512 * 512);
    // Multiplying by a large odd constant and keeping bits 16 to 31 scatters the values, so the
    // image compresses poorly; a uniform one would shrink to very little data.
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = (uint16_t)(i * 2654435761u >> 16);
    scoped_temp_dir dir;
    const std::string full = device_node(dir, "full", 7);
    write_result r = write(full, samples, 512, 512);
    EXPECT_EQ(0, r.result);
    // Here the whole message can be compared: errno from the failed write is still set when
    // write_png calls perror.
    EXPECT_EQ("\n" + full + " opened for writing\nWriting PNG file ...libpng error: Write Error\n"
              "\nError in pnglib!: No space left on device\n",
              r.err);
}

}  // namespace
