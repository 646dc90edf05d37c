/*
 * Runs one conversion from command line to finished PNG. torvik_main wraps parse_and_convert,
 * which settles options and names, opens and measures the input, checks the dimensions against its
 * length, loads the samples into one buffer and hands that to write_png. Each stage that fails
 * returns its own exit status at once, and the owning pointers release the file and the buffer.
 * The option variables are static and are not reset between calls.
 */
#include "torvik.h"

#include "cmdline.h"
#include "identity.h"
#include "loader.h"
#include "platform.h"
#include "png_writer.h"

#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include <sys/types.h>

#if defined(__clang__)
// Clang defines __GNUC__ too, so it has to be tested for first.
#define TOOLCHAIN "clang " __clang_version__
#elif defined(__GNUC__)
#define TOOLCHAIN "g++ " __VERSION__
#else
#define TOOLCHAIN "an unnamed C++ compiler"
#endif

// "%u" stores an unsigned int into height and width, which are judged as
// signed: a parameter of 2^31 or more counts as negative.
static_assert(sizeof(int) == 4, "height and width are 32-bit");

static int help_flag, verbose_flag, version_flag, height_given, width_given;
// Zero is a value a user can give, so whether a dimension was given is told by height_given and
// width_given, not by these.
static int height, width;

// tests/converter_options.h holds a copy of this table; change both together.
static const cmdoption options[] = {
    {CMD_NOSHORT, "help", &help_flag, CMD_NOARG, nullptr, nullptr},
    {'v', "verbose", &verbose_flag, CMD_NOARG, nullptr, nullptr},
    {'V', "version", &version_flag, CMD_NOARG, nullptr, nullptr},
    {'h', "height", &height_given, CMD_REQARG, "%u", &height},
    {'w', "width", &width_given, CMD_REQARG, "%u", &width},
};

namespace {
struct file_closer {
    void operator()(FILE *file) const { fclose(file); }
};
// The sample buffer comes from malloc, so it must go back through free and not delete.
struct free_deleter {
    void operator()(void *p) const { free(p); }
};
}  // namespace

std::string derive_output_name(const char *input)
{
    std::string name = input;
    // A dot before base belongs to a folder: in "d.x/a" the dot is at 1 and base is 4, so ".png"
    // is appended. An input such as "map.png" derives itself, which the same-file check in
    // parse_and_convert then refuses.
    size_t base = name.find_last_of(path_separators);
    base = base == std::string::npos ? 0 : base + 1;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot >= base && name.size() - dot == 4)
        name.replace(dot + 1, 3, "png");
    else
        name += ".png";
    return name;
}

static void print_version()
{
    printf("\nrevision:\n%s", TORVIK_REVISION);
    printf("\ncommit %s", TORVIK_COMMIT);
    printf("\nCompiled on %s at %s with %s\n", __DATE__, __TIME__, TOOLCHAIN);
    fputs("\nLibraries used:\n", stdout);
    cmdbanner(stdout);
    // This is the version of the zlib header compiled against, while png_access_version_number
    // below asks the libpng in use at run time.
    printf("\nzlib version %s\n", ZLIB_VERSION);
    printf("%s", png_get_copyright(nullptr));
    printf(" library (%lu):%s", (unsigned long)png_access_version_number(),
           png_get_header_version(nullptr));
}

// Sets *length to the input's length in bytes and goes back to its start.
static int measure_input(FILE *in, const char *name, int64_t *length)
{
    off_t end = -1;
    // The input has to be seekable, so a pipe fails here. The last seek matters because the
    // samples are read from the start through the same stream.
    if (fseeko(in, 0, SEEK_END) != 0 || (end = ftello(in)) < 0 || fseeko(in, 0, SEEK_SET) != 0) {
        fprintf(stderr, "\nERROR : Cannot measure input file %s: %s\n", name, strerror(errno));
        return 0;
    }
    *length = end;
    return 1;
}

// The largest s with s * s <= n.
static int64_t square_side(int64_t n)
{
    // A double holds 53 bits, so a large n may round and the root come out one off; the loops
    // correct it. For n = 2^60 - 1 the double is 2^60 and its root 2^30, which the first loop
    // lowers to 2^30 - 1.
    int64_t s = (int64_t)std::sqrt((double)n);
    while (s > 0 && s * s > n)
        s--;
    while ((s + 1) * (s + 1) <= n)
        s++;
    return s;
}

static int parse_and_convert(int argc, char **argv)
{
    cmdinit(options, (int)std::size(options), argc, argv);
    fputs("\nImage converter from 32-bit RAW float to 16-bit grayscale PNG\n"
          "\t" TORVIK_NOTICE "\n",
          stdout);
    if (cmdparse(1) != 1)
        help_flag = 1;
    // Answered before the file names are looked at, so it needs none and wins over help.
    if (version_flag) {
        print_version();
        return 12;
    }

    std::string output;
    if (cmd_argcount >= 2)
        output = argv[cmd_argpos[1]];
    else if (cmd_argcount == 1)
        output = derive_output_name(argv[cmd_argpos[0]]);
    else
        help_flag = 1;
    if (help_flag) {
        printf("\n%s <infile> <outfile> [options]", argc > 0 && argv[0] ? argv[0] : "torvik");
        cmdusage();
        return 2;
    }

    // A dimension given alone is copied to the other without setting the other's flag, so the
    // second block is skipped then and no second warning appears.
    if (height_given) {
        if (height < 2) {
            cmderror("height must be greater than 1", 0);
            return 3;
        }
        if (!width_given) {
            fputs("\nWARNING : Width not specified. Assuming the image is square.", stderr);
            width = height;
        }
    }
    if (width_given) {
        if (width < 2) {
            cmderror("width must be greater than 1", 0);
            return 4;
        }
        if (!height_given) {
            fputs("\nWARNING : Height not specified. Assuming the image is square.", stderr);
            height = width;
        }
    }

    const char *input_name = argv[cmd_argpos[0]];
    file_identity input_id;
    std::unique_ptr<FILE, file_closer> in(open_input(input_name, &input_id));
    if (in == nullptr)
        return 5;
    fprintf(stderr, "\n%s opened for reading\n", input_name);

    // Writing the output must never overwrite the data being converted.
    if (is_same_file(output.c_str(), input_id)) {
        fprintf(stderr, "\nERROR : Output file %s is the input file, refusing to overwrite it\n",
                output.c_str());
        return 11;
    }

    int64_t length;
    if (!measure_input(in.get(), input_name, &length))
        return 5;
    int64_t count = length / 4;
    // A 64-bit length makes count less than 2^61 and side less than 2^30.5, so side fits an int
    // when it becomes width and height.
    int64_t side = square_side(count);

    if (!height_given && !width_given) {
        if (side * side != count) {
            fputs("\nERROR : Image is not square! Specify height and width\n", stderr);
            return 6;
        }
        fprintf(stderr, "\nAssuming image is square with side %" PRId64 "\n", side);
        width = height = (int)side;
    } else if ((int64_t)height * width != count) {
        fputs("\nERROR: Height and width do not match file size", stderr);
        // With 1,000,000 floats and only a height of 500, 500 * 500 does not match, and the hint
        // offers side 1000.
        if (side * side == count)
            fprintf(stderr, "\n       Possibly image is square with side %" PRId64 "\n", side);
        return 7;
    }

    std::unique_ptr<uint16_t, free_deleter> samples;
    // The bound keeps the byte count from wrapping where size_t is 32 bits: 2^31 samples would ask
    // for 0 bytes. An empty input has a count of 0 and also ends with status 8.
    if (count > 0 && (uint64_t)count <= SIZE_MAX / sizeof(uint16_t))
        samples.reset(static_cast<uint16_t *>(malloc((size_t)count * sizeof(uint16_t))));
    if (samples == nullptr) {
        fputs("\nERROR : Cannot allocate memory for the image!\n", stderr);
        return 8;
    }

    float smallest, largest;
    int status = load_image(in.get(), count, samples.get(), &smallest, &largest);
    if (status != 0)
        return status;
    fputs("\rLoading image DONE", stderr);

    if (!write_png(output.c_str(), samples.get(), (uint32_t)width, (uint32_t)height)) {
        fputs("\nCannot write PNG!\n", stderr);
        return 11;
    }
    // release gives up ownership first, so file_closer does not close the stream a second time.
    // The PNG is already written by now, so status 12 here does not mean it is absent.
    if (close_input(in.release()) != 0) {
        fputs("\nError closing input file!\n", stderr);
        return 12;
    }
    samples.reset();
    if (verbose_flag)
        printf("\nAltitude range (%.8f, %.8f)\n", (double)smallest, (double)largest);
    fputs("\nEverything went OK!\n\n", stderr);
    return 0;
}

int torvik_main(int argc, char **argv)
{
    // On a console both streams go out unbuffered, so that they interleave in
    // the order written.
    prepare_console(stdout);
    try {
        return parse_and_convert(argc, argv);
    } catch (const std::bad_alloc &) {
        // What allocates by throwing: the copy of the output name here and
        // the names that write_png's output module builds from it.
        fputs("\nERROR : Cannot allocate memory for the output name!\n", stderr);
        return 8;
    }
}
