// Decodes a PNG file completely with libpng and prints its shape:
// "WIDTH HEIGHT BIT_DEPTH COLOR_TYPE" (colour type 0 is grayscale). Ends
// with status 1 when the file does not decode. bench/compare checks each
// peer's output with it.
//
//   png_shape FILE
#include <png.h>

#include <cstdio>
#include <vector>

// The only frame with a setjmp: it owns nothing.
static bool decode(png_structp png, png_infop info, FILE *file, std::vector<png_byte> *row)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, file);
    png_read_info(png, info);
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE)
        png_set_interlace_handling(png);
    png_read_update_info(png, info);
    row->resize(png_get_rowbytes(png, info));
    for (png_uint_32 i = 0; i < png_get_image_height(png, info); i++)
        png_read_row(png, row->data(), nullptr);
    png_read_end(png, nullptr);
    return true;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    FILE *file = fopen(argv[1], "rb");
    if (file == nullptr) {
        perror(argv[1]);
        return 1;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    std::vector<png_byte> row;
    bool ok = info != nullptr && decode(png, info, file, &row);
    if (ok)
        printf("%u %u %d %d\n", (unsigned)png_get_image_width(png, info),
               (unsigned)png_get_image_height(png, info), png_get_bit_depth(png, info),
               png_get_color_type(png, info));
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    fclose(file);
    return ok ? 0 : 1;
}
