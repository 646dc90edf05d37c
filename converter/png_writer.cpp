#include "png_writer.h"

#include "identity.h"
#include "output_file.h"
#include "platform.h"

#include <png.h>

#include <cstdio>
#include <memory>
#include <new>

namespace {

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

// The encode's progress on a console: libpng calls this after each row.
// Shown as "\rWriting PNG file N%" for N = floor(100 rows / height), once
// per percent and never 100, each padded to the width of "Writing PNG file
// ...", so that no character of that or of an earlier update stays on the
// line; "\rWriting PNG file DONE\n" ends it.
static uint32_t progress_height;
static int64_t progress_shown;

static void show_progress(png_structp, png_uint_32 rows, int)
{
    int64_t percent = (int64_t)rows * 100 / progress_height;
    if (percent > progress_shown && percent < 100) {
        char number[8];
        snprintf(number, sizeof number, "%d%%", (int)percent);
        fprintf(stderr, "\rWriting PNG file %-3s", number);
        progress_shown = percent;
    }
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
    if (is_console(stderr)) {
        progress_height = height;
        progress_shown = -1;
        png_set_write_status_fn(handles.png, show_progress);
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

    if (!commit_output(&out))
        return 0;
    rows.reset();
    fputs("\rWriting PNG file DONE\n", stderr);
    return 1;
}
