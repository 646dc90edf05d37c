// Runs the built torvik as a user or a script would: the table of runs
// (Runs/EndToEnd), each with its exact standard output, standard error
// and exit status and what it leaves on disk, and the runs that need more
// than a row: the README's picture, libpng's refusal, a console, closed
// standard input, a FIFO, a block device, another file system and the
// version report.
#include "e2e_harness.h"
#include "e2e_rows.h"
#include "filesystems.h"
#include "test_support.h"
#include "version.h"

#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks the built program from outside: arguments and a folder go in, and the exit status, the
// exact streams and the files left behind are compared. Runs that fit a table are rows from
// cases(), which the parameterised test hands to run_case one at a time. Tests that need a
// terminal, a mount, a signal or their own fork call the harness directly, but join their expected
// text from the same fragments as the rows. Each test works in temporary folders of its own, so
// the tests do not depend on their order.
std::vector<e2e_case> cases()
{
    std::vector<float> sixteen(16, 0.5f);
    // One value above 1 in a 4 x 4 image. Element 7 is announced at 7 * 100 / 16 = 43 percent, so
    // its overflow warning is expected right after "43%" and before "50%".
    sixteen[7] = 1.5f;
    // Several rows pin 32-bit limits. 2147483648 read as a signed int is negative, so it fails the
    // "greater than 1" test. 65536 * 65536 is 2^32, which would wrap to 0 and wrongly match an
    // empty input. A file of 2^32 + 16 bytes would look like 16 bytes, a valid 2 x 2 image, if its
    // size were cut to 32 bits; the last row expects a mismatch instead.
    return {
        {"square input", input(four), {"in.raw"}, 0, banner,
         loaded_four("in.raw") +
             written("in.png") + ok,
         [](const scoped_temp_dir &dir) {
             // The four inputs 0, 0.25, 0.5 and 1 span the 16-bit range, with 1 landing on the
             // largest sample, 65535.
             expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
             // leaves() only builds a step, so it is called at once with dir to make the
             // comparison happen.
             leaves({"in.raw", "in.png"})(dir);
         }},
        {"height only", input(nine), {"-h3", "in.raw"}, 0, banner,
         width_warning + opened("in.raw") + progress({0, 11, 22, 33, 44, 55, 66, 77, 88}) +
             written("in.png") + ok,
         [](const scoped_temp_dir &dir) { expect_png(dir / "in.png", 3, 3, {}); }},
        {"width only, output named", input(nine), {"in.raw", "--width=3", "out.png"}, 0, banner,
         height_warning + opened("in.raw") + progress({0, 11, 22, 33, 44, 55, 66, 77, 88}) +
             written("out.png") + ok,
         leaves({"in.raw", "out.png"})},
        {"verbose range and overflow warning", input(float_bytes(sixteen)), {"-v", "in.raw"}, 0,
         banner + "\nAltitude range (0.50000000, 1.50000000)\n",
         opened("in.raw") + "\nAssuming image is square with side 4\n" +
             "\rLoading image 0%\rLoading image 6%\rLoading image 12%\rLoading image 18%"
             "\rLoading image 25%\rLoading image 31%\rLoading image 37%\rLoading image 43%"
             "\nWARNING : number 7 Float overflow  : 1.500000\n" +
             progress({50, 56, 62, 68, 75, 81, 87, 93}) + written("in.png") + ok,
         [](const scoped_temp_dir &dir) {
             png_file png = read_png(dir / "in.png");
             // Has to stop on a wrong count, since the next lines index into the samples.
             ASSERT_EQ(16u, png.samples.size());
             // 1.5 is clamped to the top of the range, while its neighbour 0.5 still converts to
             // 32768: the overflow touches one sample only.
             EXPECT_EQ(65535, png.samples[7]);
             EXPECT_EQ(32768, png.samples[6]);
         }},
        {"trailing bytes ignored", input(four + "xyz"), {"in.raw"}, 0, banner,
         loaded_four("in.raw") +
             written("in.png") + ok,
         nothing},
        {"three positional arguments", input(four, "a.raw"), {"a.raw", "b.png", "more.raw"}, 0,
         banner,
         loaded_four("a.raw") +
             written("b.png") + ok,
         leaves({"a.raw", "b.png"})},
        {"existing output replaced", [](const scoped_temp_dir &dir) {
             write_file(dir / "in.raw", four);
             // These bytes are no PNG, so a successful decode afterwards proves that the old
             // content was replaced.
             write_file(dir / "in.png", "stale");
         },
         {"in.raw"}, 0, banner,
         loaded_four("in.raw") +
             written("in.png") + ok,
         [](const scoped_temp_dir &dir) { expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535}); }},
        {"extension in a folder name", [](const scoped_temp_dir &dir) {
             // The only dot in "d.x/a" belongs to the folder. The output must be d.x/a.png, with
             // the extension added to the file's own name.
             mkdir((dir / "d.x").c_str(), 0755);
             write_file(dir / "d.x/a", four);
         },
         {"d.x/a"}, 0, banner,
         loaded_four("d.x/a") +
             written("d.x/a.png") + ok,
         [](const scoped_temp_dir &dir) {
             expect_png(dir / "d.x/a.png", 2, 2, {});
             // This is the name that would result from cutting the path at its last dot without
             // regard to the separator.
             EXPECT_FALSE(file_exists(dir / "d.png"));
         }},
        // The input is opened as a plain fopen would, through a link; the
        // output is named after the link.
        {"input through a symbolic link",
         [](const scoped_temp_dir &dir) {
             mkdir((dir / "data").c_str(), 0755);
             write_file(dir / "data/heights.r32", four);
             // A relative link target is resolved from the folder that holds the link, so it does
             // not need dir in front.
             ASSERT_EQ(0, symlink("data/heights.r32", (dir / "in.raw").c_str()));
         },
         {"in.raw"}, 0, banner, loaded_four("in.raw") + written("in.png") + ok,
         [](const scoped_temp_dir &dir) {
             expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
             // The output must not reach the link's target: its bytes stay the same, and the PNG
             // appears beside the link.
             EXPECT_EQ(four, read_file(dir / "data/heights.r32"));
             leaves({"data", "in.png", "in.raw"})(dir);
         }},
        {"dot only before the folder separator", input(four, "ab"), {"./ab"}, 0, banner,
         loaded_four("./ab") +
             written("./ab.png") + ok,
         leaves({"ab", "ab.png"})},
        // The PNG is written before the input is closed.
        row("failing close of the input", input(four), {"in.raw"}, 12, banner,
            loaded_four("in.raw") + written("in.png") + "\nError closing input file!\n",
            [](const scoped_temp_dir &dir) { expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535}); })
            .fault("fclose#1=EIO"),

        // Command-line ends.
        {"no argument", nothing, {}, 2, banner + usage, "", nothing},
        {"options only", nothing, {"-v", "-h4"}, 2, banner + usage, "", nothing},
        {"help wins over a file", input(four), {"--help", "in.raw"}, 2, banner + usage, "",
         leaves({"in.raw"})},
        {"long option misspelt in its last letter", input(four), {"--verbosX", "in.raw"}, 2,
         banner + usage, "\nERROR in command line : Unknown option in switch N:1 '--verbosX'",
         leaves({"in.raw"})},
        {"parse failure", input(four), {"in.raw", "-x", "-V"}, 2, banner + usage,
         "\nERROR in command line : Unknown option in switch N:2 '-x'", leaves({"in.raw"})},
        {"parameter from the next argument", input(four), {"-h", "2", "in.raw"}, 2, banner + usage,
         "\nERROR in command line : Parameter required in switch N:1 '-h'", nothing},

        // Option values, judged before the input is opened.
        {"height 1", nothing, {"-h1", "none.raw"}, 3, banner,
         "\nERROR in command line : height must be greater than 1", nothing},
        {"height 0 and width 0", nothing, {"-h0", "-w0", "none.raw"}, 3, banner,
         "\nERROR in command line : height must be greater than 1", nothing},
        {"height 2^31 reads as negative", nothing, {"-h2147483648", "none.raw"}, 3, banner,
         "\nERROR in command line : height must be greater than 1", nothing},
        {"width 0", nothing, {"-h2", "-w0", "none.raw"}, 4, banner,
         "\nERROR in command line : width must be greater than 1", nothing},
        {"width 1", nothing, {"-w1", "none.raw"}, 4, banner,
         "\nERROR in command line : width must be greater than 1", nothing},
        {"width 2^32 - 1 reads as negative", nothing, {"-h2", "-w4294967295", "none.raw"}, 4, banner,
         "\nERROR in command line : width must be greater than 1", nothing},

        // Dimensions against the size.
        {"not square", input(float_bytes({0.1f, 0.2f, 0.3f})), {"in.raw"}, 6, banner,
         opened("in.raw") + "\nERROR : Image is not square! Specify height and width\n",
         leaves({"in.raw"})},
        {"empty input", input(""), {"in.raw"}, 8, banner,
         opened("in.raw") + "\nAssuming image is square with side 0\n" +
             "\nERROR : Cannot allocate memory for the image!\n",
         leaves({"in.raw"})},
        {"input shorter than an element", input("abc"), {"in.raw"}, 8, banner,
         opened("in.raw") + "\nAssuming image is square with side 0\n" +
             "\nERROR : Cannot allocate memory for the image!\n",
         nothing},
        {"empty input with a height", input(""), {"-h4", "in.raw"}, 7, banner,
         width_warning + opened("in.raw") + mismatch + "\n       Possibly image is square with side 0\n",
         nothing},
        {"mismatch with square hint", input(four), {"-h4", "in.raw"}, 7, banner,
         width_warning + opened("in.raw") + mismatch + "\n       Possibly image is square with side 2\n",
         leaves({"in.raw"})},
        {"mismatch without hint", input(four + float_bytes({0.5f})), {"-h2", "in.raw"}, 7, banner,
         width_warning + opened("in.raw") + mismatch, nothing},
        {"product of 2^32 does not wrap", input(""), {"-h65536", "-w65536", "in.raw"}, 7, banner,
         opened("in.raw") + mismatch + "\n       Possibly image is square with side 0\n", nothing},
        {"product beyond 2^32 does not wrap", input(four), {"-h65536", "-w65537", "in.raw"}, 7,
         banner, opened("in.raw") + mismatch + "\n       Possibly image is square with side 2\n",
         nothing},
        {"4 GiB + 16 bytes is 2^30 + 4 elements",
         [](const scoped_temp_dir &dir) { sparse_file(dir / "big.raw", (off_t(1) << 32) + 16); },
         {"big.raw"}, 6, banner,
         opened("big.raw") + "\nERROR : Image is not square! Specify height and width\n",
         leaves({"big.raw"})},
        {"a square of 4 GiB and more: side and hint",
         [](const scoped_temp_dir &dir) { sparse_file(dir / "big.raw", off_t(32800) * 32800 * 4); },
         {"-h2", "-w2", "big.raw"}, 7, banner,
         opened("big.raw") + mismatch + "\n       Possibly image is square with side 32800\n",
         nothing},
        {"4 GiB + 16 bytes is not 16 bytes",
         [](const scoped_temp_dir &dir) { sparse_file(dir / "big.raw", (off_t(1) << 32) + 16); },
         {"-h2", "-w2", "big.raw"}, 7, banner, opened("big.raw") + mismatch, nothing},
    };
}

// One body serves all tables of rows: whatever an instantiation adds is run through run_case in
// the same way.
TEST_P(EndToEnd, PrintsExitsAndLeavesFiles)
{
    run_case(GetParam());
}

// GoogleTest calls cases() when it registers the tests, after global initialisation, so banner,
// four and the other strings from e2e_rows.cpp are ready by then. The prefix gives the suite the
// name Runs/EndToEnd, which keeps it apart from the plain EndToEnd tests below: tests of one suite
// must share a fixture class.
INSTANTIATE_TEST_SUITE_P(Runs, EndToEnd, ::testing::ValuesIn(cases()), case_name);

// The README's picture is the example as torvik converts it now, sample for
// sample (its compressed bytes depend on zlib, the image does not).
TEST(EndToEnd, ReadmePictureIsTheExampleAsConvertedNow)
{
    scoped_temp_dir dir;
    const std::string source = TORVIK_SOURCE_DIR;
    // The output is named explicitly so that it lands in the temporary folder and not beside the
    // example in the source tree.
    run_result r = run_torvik({source + "/examples/terrain.r32", "terrain.png"}, dir.path);
    ASSERT_EQ(0, r.status) << r.err;
    const png_file made = read_png(dir / "terrain.png");
    const png_file shown = read_png(source + "/docs/terrain.png");
    // Both pictures must decode before they are compared; two failed reads could otherwise look
    // equal.
    ASSERT_EQ("", made.error);
    ASSERT_EQ("", shown.error);
    EXPECT_EQ(256u, shown.width);
    EXPECT_EQ(made.width, shown.width);
    EXPECT_EQ(made.height, shown.height);
    EXPECT_EQ(made.bit_depth, shown.bit_depth);
    EXPECT_EQ(made.color_type, shown.color_type);
    // Equal lengths are required here because the loop indexes both vectors with one counter.
    ASSERT_EQ(made.samples.size(), shown.samples.size());
    // Counting the differences keeps a failure down to one number, where comparing the vectors
    // would print long lists of samples.
    size_t differ = 0;
    for (size_t i = 0; i < made.samples.size(); i++)
        differ += made.samples[i] != shown.samples[i];
    EXPECT_EQ(0u, differ) << "samples of docs/terrain.png differ from a fresh conversion; "
                             "make it again with the README's first command";
}

TEST(EndToEnd, LibpngRefusalIsReportedInFullAndKeepsTheExistingOutput)
{
    scoped_temp_dir dir;
    // Two rows of 1,000,001 floats make 8,000,008 bytes, which matches the options, so the run
    // gets past the size check and reaches libpng. The width is one more than libpng's default
    // limit of 1,000,000.
    sparse_file(dir / "wide.raw", 2 * 1000001 * 4);
    write_file(dir / "wide.png", "previous");
    run_result r = run_torvik({"-w1000001", "-h2", "wide.raw"}, dir.path);
    EXPECT_EQ(11, r.status);
    EXPECT_EQ(banner, r.out);
    EXPECT_EQ("previous", read_file(dir / "wide.png"));
    // The exact list also shows that the failed write left no partial or temporary file in the
    // folder.
    EXPECT_EQ((std::vector<std::string>{"wide.png", "wide.raw"}), entries(dir.path));
    const std::string head = opened("wide.raw");
    // Standard error is checked in three pieces: its start, a middle part and its end. The
    // progress lines between the first two, and whatever stands between the last two, are left
    // open.
    EXPECT_EQ(head, r.err.substr(0, head.size()));
    const std::string tail =
        "\rLoading image DONE\nwide.png opened for writing\nWriting PNG file ..."
        "libpng warning: Image width exceeds user limit in IHDR\n"
        "libpng error: Invalid IHDR data\n\nError in pnglib!: ";
    EXPECT_NE(std::string::npos, r.err.find(tail)) << r.err.substr(r.err.size() - 300);
    const std::string last = "\n\nCannot write PNG!\n";
    EXPECT_EQ(last, r.err.substr(r.err.size() - last.size()));
}

TEST(EndToEnd, ConsoleShowsTheEncodeProgressAndOtherStreamsTheOldBytes)
{
    scoped_temp_dir console, piped;
    // Two columns and 300 rows give three rows for each percent, enough for every step from 0 to
    // 99 to appear in the encode progress.
    std::vector<float> values(2 * 300);
    // The largest value is 599 / 600, below 1, so no overflow warning breaks into the expected
    // text.
    for (size_t i = 0; i < values.size(); i++)
        values[i] = (float)i / 600;
    const std::vector<std::string> args = {"-h300", "-w2", "in.raw", "out.png"};
    // Both dimensions are given in the options, so neither a warning nor an "Assuming image is
    // square" line is expected.
    const std::string head = "\nin.raw opened for reading\n" + loading(600) +
                             "\nout.png opened for writing\nWriting PNG file ...";

    write_file(console / "in.raw", float_bytes(values));
    // With both streams on the console they arrive together in r.out, which is why the banner and
    // the progress are compared as one string below.
    run_result r = console_torvik(args, console.path);
    EXPECT_EQ(0, r.status);
    std::string encode;
    for (int percent = 0; percent < 100; percent++) {
        std::string shown = std::to_string(percent) + "%";
        // Pads to three characters: "7%" gets one space and "42%" none. The loop must stop at 99,
        // because "100%" has four characters and the unsigned subtraction would wrap.
        encode += "\rWriting PNG file " + shown + std::string(3 - shown.size(), ' ');
    }
    EXPECT_EQ(banner + head + encode + "\rWriting PNG file DONE\n" + ok, r.out);

    // Into a pipe (and a file), every byte is as it always was.
    write_file(piped / "in.raw", float_bytes(values));
    // Signal 0 delivers nothing, so this run is expected to reach its normal end with status 0.
    run_result p = interrupt_torvik(args, piped.path, {}, "", 0);
    EXPECT_EQ(0, p.status);
    EXPECT_EQ(banner, p.out);
    EXPECT_EQ(head + "\rWriting PNG file DONE\n" + ok, p.err);
    // Showing progress must not change the image file. This comparison has to come before the two
    // runs below, which write console's out.png again.
    EXPECT_EQ(read_file(console / "out.png"), read_file(piped / "out.png"));
    expect_png(piped / "out.png", 2, 300, {});

    // The progress goes by standard error: it shows when that stream alone is
    // on the console, and not when standard output alone is.
    run_result e = console_torvik(args, console.path, only_err_on_console);
    EXPECT_EQ(0, e.status);
    EXPECT_EQ(banner, e.out);
    EXPECT_EQ(head + encode + "\rWriting PNG file DONE\n" + ok, e.err);
    run_result o = console_torvik(args, console.path, only_out_on_console);
    EXPECT_EQ(0, o.status);
    EXPECT_EQ(banner, o.out);
    // The encode percentages are absent although standard output is a terminal: standard error
    // alone decides whether they are shown.
    EXPECT_EQ(head + "\rWriting PNG file DONE\n" + ok, o.err);
}

// On a console, where both streams go out as written, the altitude range
// shows between the written PNG and the end of the run.
TEST(EndToEnd, VerboseRangeShowsOnceThePngIsWritten)
{
    scoped_temp_dir dir;
    write_file(dir / "in.raw", four);
    run_result r = console_torvik({"-v", "in.raw"}, dir.path);
    EXPECT_EQ(0, r.status);
    const std::string end =
        "\rWriting PNG file DONE\n\nAltitude range (0.00000000, 1.00000000)\n" + ok;
    // Guards the subtraction in the next line, which would wrap if the output were shorter than
    // the expected end.
    ASSERT_LE(end.size(), r.out.size()) << r.out;
    EXPECT_EQ(end, r.out.substr(r.out.size() - end.size()));
    // Position 0 means that the output begins with this text. The encode progress between this
    // start and the end checked above is not compared.
    EXPECT_EQ(0u, r.out.find(banner + loaded_four("in.raw") + "\nin.png opened for writing"))
        << r.out;
}

TEST(EndToEnd, ConvertsWithStandardInputClosed)
{
    // The input is then opened as descriptor 0, which is as good as any.
    scoped_temp_dir dir;
    write_file(dir / "in.raw", four);
    FILE *out = tmpfile(), *err = tmpfile();
    if (slowed())
        wrapped_folder();
    pid_t pid = fork();
    if (pid == 0) {
        // The streams are redirected first and descriptor 0 is closed afterwards. The system hands
        // out the lowest free number, so the next file opened in this process becomes descriptor
        // 0.
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        close(0);
        become_torvik({"in.raw"}, dir.path, {});
    }
    run_result r;
    wait_for(pid, &r);
    EXPECT_EQ(0, r.status);
    // The streams are read only after wait_for, when the child has written everything it is going
    // to write.
    EXPECT_EQ(banner, read_stream(out));
    EXPECT_EQ(loaded_four("in.raw") + written("in.png") + ok, read_stream(err));
    expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
}

// A FIFO at the output's name with no reader: the open waits for one, as a
// plain write's does, and Ctrl-C (SIGINT) ends the wait, the FIFO left.
TEST(EndToEnd, AFIFOWithoutAReaderIsWaitedForAndCtrlCEndsTheWait)
{
    scoped_temp_dir dir;
    write_file(dir / "in.raw", four);
    ASSERT_EQ(0, mkfifo((dir / "out.png").c_str(), 0644));
    int err[2];
    // A pipe, unlike a temporary file, lets the test follow the messages while torvik is still
    // running.
    ASSERT_EQ(0, pipe(err));
    FILE *out = tmpfile();
    pid_t pid = start_torvik({"in.raw", "out.png"}, dir.path, {}, fileno(out), err[1]);
    // The parent has to give up its own write end; otherwise the last read loop would wait forever
    // for an end of file.
    close(err[1]);
    run_result r;
    char buffer[4096];
    // A read may return any part of the text, so the pieces are gathered in r.err and the search
    // covers all of it.
    while (r.err.find("\rLoading image DONE") == std::string::npos) {
        ssize_t n = read(err[0], buffer, sizeof buffer);
        // Reached if torvik ends early; the test then goes on to the checks below and does not
        // hang here.
        if (n <= 0)
            break;
        r.err.append(buffer, (size_t)n);
    }
    // Time to reach the open, and wait there.
    usleep(slowed() ? 2000000 : 300000);
    // With WNOHANG, 0 means that the child exists and has not ended. Had it finished, the call
    // would have returned its process ID.
    EXPECT_EQ(0, waitpid(pid, nullptr, WNOHANG)) << "it did not wait for a reader";
    kill(pid, SIGINT);
    wait_for(pid, &r);  // killed after a while if the signal waits
    // Collects what was written after the loop above stopped, up to the end of file that follows
    // the child's end.
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
        r.err.append(buffer, (size_t)n);
    close(err[0]);
    if (wrapper() != nullptr)  // what valgrind says of a process that a signal ended
        r.err = std::regex_replace(r.err, std::regex("==[0-9]+==[^\n]*\n"), "");
    EXPECT_EQ(SIGINT, r.signal);
    // The text stops after the loading: no "opened for writing" line is expected, because the open
    // of the FIFO did not return.
    EXPECT_EQ(loaded_four("in.raw"), r.err);
    EXPECT_EQ((std::vector<std::string>{"in.raw", "out.png"}), entries(dir.path));
    struct stat st;
    // lstat looks at the name itself, so a symbolic link put in the FIFO's place would not pass
    // for it.
    ASSERT_EQ(0, lstat((dir / "out.png").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    fclose(out);
}

TEST(EndToEnd, BlockDeviceConvertsAsTheFileUnderIt)
{
    scoped_temp_dir from_file, from_device;
    std::vector<float> values(16 * 16);  // 1024 bytes: whole sectors of the device
    // The values run from 0 to 255 / 255 = 1, the full range without an overflow.
    for (size_t i = 0; i < values.size(); i++)
        values[i] = (float)i / 255;
    write_file(from_file / "in.raw", float_bytes(values));
    // Declared after the folders and so destroyed before them: the device goes while the file
    // under it still exists.
    loop_device loop(from_file / "in.raw");
    if (loop.device.empty())
        GTEST_SKIP() << "no loop device: " << loop.why;

    run_result f = run_torvik({"in.raw", "out.png"}, from_file.path);
    EXPECT_EQ(0, f.status);
    // Only the name in the "opened for reading" line differs between the two runs, so everything
    // after it is shared.
    const std::string after_open =
        "\nAssuming image is square with side 16\n" + loading(256) + written("out.png") + ok;
    EXPECT_EQ(opened("in.raw") + after_open, f.err);
    // stat reports a size of 0 for a block device on Linux, so torvik has to find the length in
    // another way to arrive at side 16.
    run_result d = run_torvik({loop.device, "out.png"}, from_device.path);
    EXPECT_EQ(0, d.status);
    EXPECT_EQ(banner, d.out);
    EXPECT_EQ(opened(loop.device) + after_open, d.err);
    expect_png(from_device / "out.png", 16, 16, {});
    EXPECT_EQ(read_file(from_file / "out.png"), read_file(from_device / "out.png"));
}

TEST(EndToEnd, OutputOnAnotherFileSystemWithTheInputsInodeNumberIsWritten)
{
    scoped_temp_dir dir;
    // Both mounts are declared after dir, so they are undone before the folder holding them is
    // removed.
    mounted_ext2 a(dir, "a"), b(dir, "b");
    if (a.folder.empty() || b.folder.empty())
        GTEST_SKIP() << "no ext2 file system: " << (a.folder.empty() ? a.why : b.why);
    // The first file made on each is the same inode of its file system.
    write_file(dir / "a/in.raw", four);
    write_file(dir / "b/out.png", "previous");
    struct stat in, out;
    ASSERT_EQ(0, stat((dir / "a/in.raw").c_str(), &in));
    ASSERT_EQ(0, stat((dir / "b/out.png").c_str(), &out));
    // This pair of conditions is the point of the test: the same inode number on different
    // devices. A check for "input and output are the same file" that compared inode numbers alone
    // would refuse this run.
    ASSERT_EQ(in.st_ino, out.st_ino);
    ASSERT_NE(in.st_dev, out.st_dev);

    run_result r = run_torvik({"a/in.raw", "b/out.png"}, dir.path);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(banner, r.out);
    EXPECT_EQ(loaded_four("a/in.raw") + written("b/out.png") + ok, r.err);
    expect_png(dir / "b/out.png", 2, 2, {0, 16384, 32768, 65535});
    // The input must keep its bytes, which shows that the output went to the other file system.
    EXPECT_EQ(four, read_file(dir / "a/in.raw"));
}

TEST(EndToEnd, VersionReportWinsAndEndsWithTwelve)
{
    scoped_temp_dir dir;
    char libpng_number[32];
    // libpng gives its version as one number, 10000 * major + 100 * minor + release, so 1.6.37
    // reads 10637.
    snprintf(libpng_number, sizeof libpng_number, "%lu",
             (unsigned long)png_access_version_number());
    // ZLIB_VERSION comes from the header this test is compiled with, while the libpng values are
    // asked of the library at run time.
    const std::string report_tail = std::string("\nLibraries used:\n") +
                                    "\ncmdline version " TORVIK_VERSION ", (c) "
                                    TORVIK_RELEASE_YEAR " the torvik developers\n"
                                    "$Id: cmdline.cpp " TORVIK_VERSION " " TORVIK_RELEASE_DATE " $\n"
                                    "\nzlib version " ZLIB_VERSION "\n" +
                                    png_get_copyright(nullptr) + " library (" + libpng_number +
                                    "):" + png_get_header_version(nullptr);
    // The date and time of the build change, so they are matched by shape. A day below 10 is
    // padded with a space, hence [ 0-9] before its last digit.
    const std::regex compiled("\nCompiled on [A-Z][a-z]{2} [ 0-9]\\d \\d{4} at \\d\\d:\\d\\d:\\d\\d "
                              "with [^\n]+\n");
    // In the last run -V stands before the unknown -x: the error is printed, but the report still
    // wins with status 12. In the "parse failure" row above, -x comes first and the run ends with
    // 2.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } runs[] = {
        {{"-V"}, ""},
        {{"--version", "in.raw", "out.png", "-h3"}, ""},
        {{"--help", "-V"}, ""},
        {{"-V", "-x"}, "\nERROR in command line : Unknown option in switch N:2 '-x'"},
    };
    for (const auto &run : runs) {
        run_result r = run_torvik(run.args, dir.path);
        EXPECT_EQ(12, r.status);
        EXPECT_EQ(run.err, r.err);
        const std::string head =
            banner + "\nrevision:\n$Id: torvik.cpp " TORVIK_VERSION " " TORVIK_RELEASE_DATE " $" +
            "\ncommit " TORVIK_COMMIT;
        ASSERT_EQ(head, r.out.substr(0, head.size()));
        std::string rest = r.out.substr(head.size());
        std::smatch m;
        ASSERT_TRUE(std::regex_search(rest, m, compiled)) << rest;
        // The match must start right after the commit, so nothing unexpected can stand between the
        // fixed head and the build line.
        EXPECT_EQ(0, m.position(0));
        // Everything after the build line is compared exactly, up to the end of the output.
        EXPECT_EQ(report_tail, rest.substr((size_t)m.length(0)));
    }
    // One of the runs named an input and this output; asking for the version must not start a
    // conversion.
    EXPECT_FALSE(file_exists(dir / "out.png"));
}

}  // namespace
