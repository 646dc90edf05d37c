#include "png_writer.h"

#include "identity.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The stream being written and, for a regular-file output, the temporary file
// behind it that becomes target once complete. Whatever is still held when
// this goes out of scope is closed and removed.
struct output_file {
    FILE *file = nullptr;
    std::string temp;    // empty when writing the output directly
    std::string target;  // the file that temp replaces
    ~output_file()
    {
        if (file != nullptr)
            fclose(file);
        if (!temp.empty())
            unlink(temp.c_str());
    }
};

struct png_handles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~png_handles()
    {
        if (png != nullptr)
            png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    }
};

}  // namespace

// Opens the output. A regular file, or a name where nothing is yet, gets a
// temporary beside it with the permissions the finished file must have;
// anything else (a device, a FIFO) is opened directly. Returns 1 or 0.
static int open_output(const char *name, output_file *out)
{
    struct stat st;
    bool exists = stat(name, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        out->file = fopen(name, "wb");
        return out->file != nullptr;
    }

    mode_t mode;
    out->target = name;
    if (exists) {
        // Refuse what an open for writing would refuse, without truncating.
        int fd = open(name, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return 0;
        close(fd);
        mode = st.st_mode & 0777;
        // A link is written through, so that it goes on pointing at the file.
        struct stat lst;
        if (lstat(name, &lst) == 0 && S_ISLNK(lst.st_mode)) {
            char *real = realpath(name, nullptr);
            if (real == nullptr)
                return 0;
            out->target = real;
            free(real);
        }
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }

    out->temp = out->target + ".XXXXXX";
    int fd = mkstemp(&out->temp[0]);
    if (fd < 0) {
        out->temp.clear();
        return 0;
    }
    if (exists && (st.st_uid != geteuid() || st.st_gid != getegid())) {
        // Keep the replaced file's owner where we may; not being allowed to
        // is no reason to refuse the write.
        int kept = fchown(fd, st.st_uid, st.st_gid);
        (void)kept;
    }
    if (fchmod(fd, mode) != 0 || (out->file = fdopen(fd, "wb")) == nullptr) {
        close(fd);
        return 0;
    }
    return 1;
}

// The two functions below are the only frames with a setjmp. libpng's error
// return lands in them, so they own nothing that needs releasing and touch no
// local after an error.
static int write_header(png_structp png, png_infop info, FILE *file, const char *title,
                        uint32_t width, uint32_t height)
{
    if (setjmp(png_jmpbuf(png)))
        return 0;
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_color_8 significant = {};
    significant.gray = 16;
    png_set_sBIT(png, info, &significant);

    png_text text[3] = {};
    text[0].key = const_cast<char *>("Title");
    text[0].text = const_cast<char *>(title);
    text[1].key = const_cast<char *>("Converted with");
    text[1].text = const_cast<char *>("torvik " TORVIK_NOTICE);
    text[2].key = const_cast<char *>("Version of torvik");
    text[2].text = const_cast<char *>(TORVIK_REVISION);
    for (png_text &t : text)
        t.compression = PNG_TEXT_COMPRESSION_NONE;
    png_set_text(png, info, text, 3);

    png_write_info(png, info);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Only effective after png_write_info has recorded the bit depth: the
    // samples are least significant byte first and PNG wants them the other
    // way round. libpng swaps its own copy of each row.
    png_set_swap(png);
#endif
    return 1;
}

static int write_rows(png_structp png, png_infop info, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png)))
        return 0;
    png_write_image(png, rows);
    png_write_end(png, info);
    return 1;
}

// Makes the written bytes the output: flushed, on disk, closed, and for a
// temporary renamed over the target. Returns 1, or 0 after printing why.
static int finish_output(output_file *out)
{
    FILE *file = out->file;
    out->file = nullptr;
    if (fflush(file) != 0 || ferror(file) ||
        (!out->temp.empty() && fsync(fileno(file)) != 0)) {
        perror("\nCannot write output file!");
        fclose(file);
        return 0;
    }
    if (fclose(file) != 0) {
        perror("\nCannot close output file!");
        return 0;
    }
    if (!out->temp.empty()) {
        if (rename(out->temp.c_str(), out->target.c_str()) != 0) {
            perror("\nCannot replace output file!");
            return 0;
        }
        out->temp.clear();
    }
    return 1;
}

int write_png(const char *name, const uint16_t *samples, uint32_t width, uint32_t height)
{
    output_file out;
    if (!open_output(name, &out)) {
        fprintf(stderr, "\nCannot open output file %s\n", name);
        return 0;
    }
    fprintf(stderr, "\n%s opened for writing", name);
    fputs("\nWriting PNG file ...", stderr);

    png_handles handles;
    handles.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (handles.png == nullptr) {
        perror("\nCannot create png_write_struct!");
        return 0;
    }
    handles.info = png_create_info_struct(handles.png);
    if (handles.info == nullptr) {
        perror("\nCannot create png_info_struct!");
        return 0;
    }
    if (!write_header(handles.png, handles.info, out.file, name, width, height)) {
        perror("\nError in pnglib!");
        return 0;
    }

    std::unique_ptr<png_bytep[]> rows(new (std::nothrow) png_bytep[height]);
    if (rows == nullptr) {
        perror("\nCannot allocate memory for row_pointers!");
        return 0;
    }
    const png_byte *first = reinterpret_cast<const png_byte *>(samples);
    for (uint32_t i = 0; i < height; i++)
        rows[i] = const_cast<png_bytep>(first + (size_t)i * width * 2);
    if (!write_rows(handles.png, handles.info, rows.get())) {
        perror("\nError in pnglib!");
        return 0;
    }

    if (!finish_output(&out))
        return 0;
    rows.reset();
    fputs("\rWriting PNG file DONE\n", stderr);
    return 1;
}
