/* libsixel driven straight from C with the settings tavrine_ext uses: the
 * stream it writes is the one the extension must reproduce byte for byte.
 * Usage: sixel_reference WIDTH HEIGHT < rgb > sixel */
#include <sixel.h>
#include <stdio.h>
#include <stdlib.h>

static int write_stdout(char *data, int size, void *priv) {
    (void)priv;
    return (int)fwrite(data, 1, (size_t)size, stdout);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s WIDTH HEIGHT < rgb > sixel\n", argv[0]);
        return 2;
    }
    int width = atoi(argv[1]);
    int height = atoi(argv[2]);
    size_t size = (size_t)width * (size_t)height * 3;
    unsigned char *pixels = malloc(size);
    if (pixels == NULL || fread(pixels, 1, size, stdin) != size) {
        fprintf(stderr, "cannot read %zu bytes of pixels\n", size);
        return 1;
    }
    sixel_dither_t *dither = NULL;
    sixel_output_t *output = NULL;
    SIXELSTATUS status = sixel_dither_new(&dither, -1, NULL);
    if (SIXEL_SUCCEEDED(status)) {
        status =
            sixel_dither_initialize(dither, pixels, width, height, SIXEL_PIXELFORMAT_RGB888,
                                    SIXEL_LARGE_NORM, SIXEL_REP_CENTER_BOX, SIXEL_QUALITY_HIGH);
    }
    if (SIXEL_SUCCEEDED(status)) {
        status = sixel_output_new(&output, write_stdout, NULL, NULL);
    }
    if (SIXEL_SUCCEEDED(status)) {
        status = sixel_encode(pixels, width, height, 3, dither, output);
    }
    sixel_output_unref(output);
    sixel_dither_unref(dither);
    free(pixels);
    if (SIXEL_FAILED(status)) {
        fprintf(stderr, "%s\n", sixel_helper_format_error(status));
        return 1;
    }
    return 0;
}
