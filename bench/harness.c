/* The floor for the benchmark: libsixel called from C with the settings
 * tavrine_ext uses, the stream collected in memory as the module does.
 * Usage: harness WIDTH HEIGHT RUNS < rgb
 * Prints, as one line of JSON, each run's seconds, the stream's size and the
 * height of the first encoding's peak of resident memory above where it
 * started, in kilobytes. */
#include <sixel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct sink {
    size_t size;
    char *data;
};

static int append(char *data, int size, void *priv) {
    struct sink *sink = priv;
    char *grown = realloc(sink->data, sink->size + (size_t)size);
    if (grown == NULL) {
        return size;
    }
    memcpy(grown + sink->size, data, (size_t)size);
    sink->data = grown;
    sink->size += (size_t)size;
    return size;
}

/* A field of /proc/self/status in kilobytes: VmRSS (now) or VmHWM (the peak). */
static long status_kb(const char *field) {
    char line[256];
    long value = -1;
    FILE *status = fopen("/proc/self/status", "r");
    while (status != NULL && fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, field, strlen(field)) == 0) {
            value = atol(line + strlen(field));
        }
    }
    if (status != NULL) {
        fclose(status);
    }
    return value;
}

/* Starts the peak afresh, so that reading the input does not count. */
static void reset_peak(void) {
    FILE *clear = fopen("/proc/self/clear_refs", "w");
    if (clear != NULL) {
        fputs("5", clear);
        fclose(clear);
    }
}

/* One encoding, as the module does it: a private copy of the pixels, a dither
 * and an output object, the stream gathered in memory. */
static size_t encode_image(const unsigned char *rgb, int width, int height) {
    size_t bytes = (size_t)width * (size_t)height * 3;
    unsigned char *pixels = malloc(bytes);
    struct sink sink = {0, NULL};
    sixel_dither_t *dither = NULL;
    sixel_output_t *output = NULL;
    memcpy(pixels, rgb, bytes);
    sixel_dither_new(&dither, -1, NULL);
    sixel_dither_initialize(dither, pixels, width, height, SIXEL_PIXELFORMAT_RGB888,
                            SIXEL_LARGE_NORM, SIXEL_REP_CENTER_BOX, SIXEL_QUALITY_HIGH);
    sixel_output_new(&output, append, &sink, NULL);
    sixel_encode(pixels, width, height, 3, dither, output);
    sixel_output_unref(output);
    sixel_dither_unref(dither);
    free(sink.data);
    free(pixels);
    return sink.size;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s WIDTH HEIGHT RUNS < rgb\n", argv[0]);
        return 2;
    }
    int width = atoi(argv[1]);
    int height = atoi(argv[2]);
    int runs = atoi(argv[3]);
    size_t bytes = (size_t)width * (size_t)height * 3;
    unsigned char *rgb = malloc(bytes);
    if (rgb == NULL || fread(rgb, 1, bytes, stdin) != bytes) {
        fprintf(stderr, "cannot read %zu bytes of pixels\n", bytes);
        return 1;
    }
    reset_peak();
    long before = status_kb("VmRSS:");
    long peak_growth = 0;
    size_t size = 0;
    printf("{\"seconds\": [");
    for (int run = 0; run < runs; run++) {
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        size = encode_image(rgb, width, height);
        clock_gettime(CLOCK_MONOTONIC, &end);
        if (run == 0) {
            peak_growth = status_kb("VmHWM:") - before;
        }
        printf("%s%.9f", run ? ", " : "",
               (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9);
    }
    printf("], \"stream_bytes\": %zu, \"peak_growth_kb\": %ld}\n", size, peak_growth);
    free(rgb);
    return 0;
}
