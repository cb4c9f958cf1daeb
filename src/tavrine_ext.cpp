// tavrine_ext: packed 8-bit RGB pixels to a sixel stream, through libsixel.

#include <nanobind/nanobind.h>
#include <sixel.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "arena.h"

namespace nb = nanobind;

namespace {

using tavrine::AllocatorRef;
using tavrine::Arena;
using tavrine::Block;
using tavrine::DitherRef;
using tavrine::OutputRef;
using tavrine::raise_memory_error;

// The in-memory sink libsixel writes into. libsixel ignores the write
// function's return value, so a failed growth is remembered here and reported
// once sixel_encode has returned; the bytes collected before it stay valid.
struct OutBuf {
    size_t size = 0;
    Block data;
    bool out_of_memory = false;
};

int append_to_outbuf(char *data, int size, void *priv) {
    auto *outbuf = static_cast<OutBuf *>(priv);
    if (outbuf->out_of_memory || size <= 0) {
        return size;
    }
    const size_t total = outbuf->size + static_cast<size_t>(static_cast<int64_t>(size));
    void *grown = std::realloc(outbuf->data.get(), total);
    if (grown == nullptr) {
        outbuf->out_of_memory = true;
        return size;
    }
    static_cast<void>(outbuf->data.release());
    outbuf->data.reset(static_cast<unsigned char *>(grown));
    std::memcpy(outbuf->data.get() + outbuf->size, data, static_cast<size_t>(size));
    outbuf->size = total;
    return size;
}

// What the guarded libsixel steps make, as plain pointers: a longjmp may cut the
// steps short, and then these point into memory the arena has already taken back.
struct Encoding {
    sixel_allocator_t *allocator = nullptr;
    sixel_dither_t *dither = nullptr;
    sixel_output_t *output = nullptr;
    SIXELSTATUS status = SIXEL_OK;
    const char *failed_step = nullptr;
};

// The steps up to the palette, which need the interpreter lock: libsixel's median
// cut sorts through a static.
void choose_palette(Encoding &encoding, unsigned char *pixels, int width, int height,
                    OutBuf &outbuf) {
    encoding.allocator = Arena::new_allocator();
    if (encoding.allocator == nullptr) {
        encoding.failed_step = "libsixel could not make an allocator";
        return;
    }
    encoding.status = sixel_dither_new(&encoding.dither, -1, encoding.allocator);
    if (SIXEL_FAILED(encoding.status) || encoding.dither == nullptr) {
        encoding.failed_step = "libsixel could not make a dither object";
        return;
    }
    encoding.status =
        sixel_dither_initialize(encoding.dither, pixels, width, height, SIXEL_PIXELFORMAT_RGB888,
                                SIXEL_LARGE_NORM, SIXEL_REP_CENTER_BOX, SIXEL_QUALITY_HIGH);
    if (SIXEL_FAILED(encoding.status)) {
        return;
    }
    encoding.status =
        sixel_output_new(&encoding.output, append_to_outbuf, &outbuf, encoding.allocator);
    if (SIXEL_FAILED(encoding.status) || encoding.output == nullptr) {
        encoding.failed_step = "libsixel could not make an output object";
    }
}

nb::bytes sixel_encode_bytes(nb::bytes pixel_data, int width, int height) {
    if (width < 1 || height < 1) {
        return tavrine::bytes_or_memory_error("", 0);
    }
    if (!tavrine::check_image_size(static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                                   pixel_data.size())) {
        return tavrine::pending_error();
    }
    const size_t pixel_bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;

    // libsixel diffuses the quantisation error into the buffer it encodes, so
    // it gets a private copy and the caller's object stays untouched.
    Block pixels(static_cast<unsigned char *>(std::malloc(pixel_bytes)));
    if (!pixels) {
        return raise_memory_error("out of memory for a copy of the pixels");
    }
    std::memcpy(pixels.get(), pixel_data.data(), pixel_bytes);

    OutBuf outbuf;
    // Declared before the references, so that it outlives them: their unrefs
    // free through it.
    Arena arena;
    Encoding encoding;
    // The mapping and the bands, most of the time, run without the lock.
    const bool finished = arena.run([&] {
        choose_palette(encoding, pixels.get(), width, height, outbuf);
    }) && (encoding.failed_step != nullptr || SIXEL_FAILED(encoding.status) ||
           arena.run_without_gil([&] {
               encoding.status =
                   sixel_encode(pixels.get(), width, height, 3, encoding.dither, encoding.output);
           }));
    if (!finished) {
        return raise_memory_error("out of memory inside libsixel");
    }
    AllocatorRef allocator(encoding.allocator);
    DitherRef dither(encoding.dither);
    OutputRef output(encoding.output);
    if (encoding.failed_step != nullptr) {
        return raise_memory_error(encoding.failed_step);
    }
    if (!tavrine::check_status(encoding.status)) {
        return tavrine::pending_error();
    }
    if (outbuf.out_of_memory) {
        return raise_memory_error("out of memory for the sixel stream");
    }
    return tavrine::bytes_or_memory_error(outbuf.data.get(), outbuf.size);
}

}  // namespace

NB_MODULE(tavrine_ext, m) {
    m.def("sixel_encode_bytes", &sixel_encode_bytes, nb::arg("pixel_data"), nb::arg("width"),
          nb::arg("height"),
          "Encode 'pixel_data' RGB data (3 bytes per pixel) into sixels format.");
}
