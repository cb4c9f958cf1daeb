// tavrine_ext: packed 8-bit RGB pixels to a sixel stream, through libsixel.

#include <nanobind/nanobind.h>
#include <sixel.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace nb = nanobind;

namespace {

// libsixel's largest palette; the encoder's per-band map holds one byte per
// palette entry and column, sized in int.
constexpr uint64_t kPaletteSize = 256;

struct FreeDeleter {
    void operator()(void *block) const noexcept { std::free(block); }
};

struct DitherUnref {
    void operator()(sixel_dither_t *dither) const noexcept { sixel_dither_unref(dither); }
};

struct OutputUnref {
    void operator()(sixel_output_t *output) const noexcept { sixel_output_unref(output); }
};

using Block = std::unique_ptr<unsigned char, FreeDeleter>;
using DitherRef = std::unique_ptr<sixel_dither_t, DitherUnref>;
using OutputRef = std::unique_ptr<sixel_output_t, OutputUnref>;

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

[[noreturn]] void raise_memory_error(const char *what) {
    PyErr_SetString(PyExc_MemoryError, what);
    throw nb::python_error();
}

void raise_for_status(SIXELSTATUS status) {
    if (status == SIXEL_BAD_ALLOCATION) {
        raise_memory_error("libsixel ran out of memory");
    }
    if (SIXEL_FAILED(status)) {
        throw std::runtime_error(sixel_helper_format_error(status));
    }
}

// Refuses, before anything is read or allocated, the sizes whose arithmetic
// inside libsixel would overflow its 32-bit int: the image's byte count and
// the encoder's palette-by-width band map. Both sizes are at least 1 and at
// most INT_MAX, so the products fit in unsigned 64 bits.
void check_image_size(uint64_t width, uint64_t height, size_t available) {
    char message[200];
    const uint64_t needed = width * height * 3;
    if (needed > INT_MAX || width * kPaletteSize > INT_MAX) {
        std::snprintf(message, sizeof message,
                      "image too large: %llu x %llu pixels; libsixel takes at most %d bytes of "
                      "pixels and a width of at most %llu",
                      static_cast<unsigned long long>(width),
                      static_cast<unsigned long long>(height), INT_MAX,
                      static_cast<unsigned long long>(INT_MAX / kPaletteSize));
        throw nb::value_error(message);
    }
    if (needed > available) {
        std::snprintf(message, sizeof message,
                      "pixel_data too short: %llu x %llu pixels need %llu bytes, %zu given",
                      static_cast<unsigned long long>(width),
                      static_cast<unsigned long long>(height),
                      static_cast<unsigned long long>(needed), available);
        throw nb::value_error(message);
    }
}

nb::bytes sixel_encode_bytes(nb::bytes pixel_data, int width, int height) {
    if (width < 1 || height < 1) {
        return nb::bytes("", 0);
    }
    check_image_size(static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                     pixel_data.size());
    const size_t pixel_bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;

    // libsixel diffuses the quantisation error into the buffer it encodes, so
    // it gets a private copy and the caller's object stays untouched.
    Block pixels(static_cast<unsigned char *>(std::malloc(pixel_bytes)));
    if (!pixels) {
        raise_memory_error("out of memory for a copy of the pixels");
    }
    std::memcpy(pixels.get(), pixel_data.data(), pixel_bytes);

    OutBuf outbuf;
    sixel_dither_t *new_dither = nullptr;
    SIXELSTATUS status = sixel_dither_new(&new_dither, -1, nullptr);
    DitherRef dither(new_dither);
    if (SIXEL_FAILED(status) || !dither) {
        raise_memory_error("libsixel could not make a dither object");
    }
    raise_for_status(sixel_dither_initialize(dither.get(), pixels.get(), width, height,
                                             SIXEL_PIXELFORMAT_RGB888, SIXEL_LARGE_NORM,
                                             SIXEL_REP_CENTER_BOX, SIXEL_QUALITY_HIGH));

    sixel_output_t *new_output = nullptr;
    status = sixel_output_new(&new_output, append_to_outbuf, &outbuf, nullptr);
    OutputRef output(new_output);
    if (SIXEL_FAILED(status) || !output) {
        raise_memory_error("libsixel could not make an output object");
    }

    raise_for_status(sixel_encode(pixels.get(), width, height, 3, dither.get(), output.get()));
    if (outbuf.out_of_memory) {
        raise_memory_error("out of memory for the sixel stream");
    }
    return nb::bytes(outbuf.data.get(), outbuf.size);
}

}  // namespace

NB_MODULE(tavrine_ext, m) {
    m.def("sixel_encode_bytes", &sixel_encode_bytes, nb::arg("pixel_data"), nb::arg("width"),
          nb::arg("height"),
          "Encode 'pixel_data' RGB data (3 bytes per pixel) into sixels format.");
}
