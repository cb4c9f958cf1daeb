// tavrine._decode: JPEG and PNG files to packed RGB (or RGBA) at the size they are
// shown at, upright, without Pillow.
//
// The command's preview of a photograph spends more time importing Pillow than
// decoding; libjpeg-turbo and libpng, which libsixel itself is built on, do the
// same work here with nothing to import. The pixels are the ones Pillow's path
// gives (PILPicture in tavrine/_pictures/picture.py): JPEG decoded by DCT scaling
// to at least the reducing gap times the size shown, Pillow's `reduce` and its
// separable resampling in its own fixed-point arithmetic, RGBA premultiplied while
// resized, alpha composited by Pillow's formula, EXIF orientation applied last.
// Whatever this module does not read as Pillow would (CMYK, 12-bit, animated PNG,
// orientation kept in text chunks) it declines in `probe`, for Pillow to read.
//
// libjpeg and libpng report errors by longjmp. Each setjmp is in a function of
// its own that holds no C++ object needing destruction: the decoder's state and
// the buffers it writes are owned by guards in the caller, which outlive the jump.
// No C++ exception is thrown: as in the other modules, a failure is a Python
// exception set on the way out.

#include <nanobind/nanobind.h>

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE declared first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "orientation.h"
#include "resample.h"

namespace nb = nanobind;

namespace tavrine {
namespace {

constexpr size_t kMessage = 200;

// --- JPEG ---

struct JpegError {
    jpeg_error_mgr manager;
    jmp_buf jump;
    char message[kMessage];
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
    auto *error = reinterpret_cast<JpegError *>(info->err);
    char message[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, message);
    std::snprintf(error->message, kMessage, "%s", message);
    std::longjmp(error->jump, 1);
}

// Warnings are let pass, as Pillow lets them (corrupt data is decoded as far as it
// goes), but for the end of the data: a truncated file is an error there too.
void jpeg_warn(j_common_ptr info, int level) {
    if (level == -1 && info->err->msg_code == JWRN_JPEG_EOF) {
        auto *error = reinterpret_cast<JpegError *>(info->err);
        std::snprintf(error->message, kMessage, "image file is truncated");
        std::longjmp(error->jump, 1);
    }
}

// The decompressor, destroyed however its work ended.
struct Jpeg {
    jpeg_decompress_struct info;
    JpegError error;
    bool created = false;
    ~Jpeg() {
        if (created) {
            jpeg_destroy_decompress(&info);
        }
    }
};

struct JpegHeader {
    int width, height, orientation;
    bool readable;   // 8-bit, and in colours libjpeg gives as RGB
    bool precision;  // false when refused for its sample precision
};

// Reads the header and the markers that hold the orientation. Returns false with
// the message set when libjpeg refuses the file.
bool jpeg_header(Jpeg &jpeg, const uint8_t *data, size_t size, JpegHeader &header) {
    jpeg.info.err = jpeg_std_error(&jpeg.error.manager);
    jpeg.error.manager.error_exit = jpeg_fail;
    jpeg.error.manager.emit_message = jpeg_warn;
    header = {0, 0, 0, false, true};
    if (setjmp(jpeg.error.jump)) {
        header.precision = jpeg.error.manager.msg_code != JERR_BAD_PRECISION;
        return false;
    }
    jpeg_create_decompress(&jpeg.info);
    jpeg.created = true;
    jpeg_mem_src(&jpeg.info, data, static_cast<unsigned long>(size));
    jpeg_save_markers(&jpeg.info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&jpeg.info, TRUE);
    header.width = static_cast<int>(jpeg.info.image_width);
    header.height = static_cast<int>(jpeg.info.image_height);
    const J_COLOR_SPACE space = jpeg.info.jpeg_color_space;
    header.readable = space == JCS_GRAYSCALE || space == JCS_YCbCr || space == JCS_RGB;
    // The first EXIF segment, as Pillow reads it; the last XMP one.
    int exif = 0, xmp = 0;
    bool exif_seen = false;
    static const char kXmp[] = "http://ns.adobe.com/xap/1.0/";
    for (jpeg_saved_marker_ptr marker = jpeg.info.marker_list; marker; marker = marker->next) {
        if (marker->data_length >= 6 && std::memcmp(marker->data, "Exif\0\0", 6) == 0) {
            if (!exif_seen) {
                exif = exif_orientation(marker->data, marker->data_length);
                exif_seen = true;
            }
        } else if (marker->data_length >= sizeof kXmp &&
                   std::memcmp(marker->data, kXmp, sizeof kXmp) == 0) {
            xmp = xmp_orientation(marker->data + sizeof kXmp, marker->data_length - sizeof kXmp);
        }
    }
    header.orientation = exif != 0 ? exif : xmp;
    return true;
}

// Sets the smallest DCT scale M/8 whose output is at least `wanted` across and down,
// and the size libjpeg will decode at. False with the message set should libjpeg
// refuse.
bool jpeg_scale(Jpeg &jpeg, uint64_t wanted_width, uint64_t wanted_height) {
    if (setjmp(jpeg.error.jump)) {
        return false;
    }
    const uint64_t width = jpeg.info.image_width, height = jpeg.info.image_height;
    unsigned int eighths = 8;
    for (unsigned int m = 1; m < 8; ++m) {
        if ((width * m + 7) / 8 >= wanted_width && (height * m + 7) / 8 >= wanted_height) {
            eighths = m;
            break;
        }
    }
    jpeg.info.scale_num = eighths;
    jpeg.info.scale_denom = 8;
    jpeg.info.out_color_space = JCS_RGB;  // greyscale expanded by libjpeg
    jpeg_calc_output_dimensions(&jpeg.info);
    return true;
}

// Decodes the scanlines into `out`, of the size jpeg_calc_output_dimensions gave.
bool jpeg_pixels(Jpeg &jpeg, uint8_t *out) {
    if (setjmp(jpeg.error.jump)) {
        return false;
    }
    jpeg_start_decompress(&jpeg.info);
    const size_t stride = static_cast<size_t>(jpeg.info.output_width) * 3;
    while (jpeg.info.output_scanline < jpeg.info.output_height) {
        JSAMPROW row = out + stride * jpeg.info.output_scanline;
        jpeg_read_scanlines(&jpeg.info, &row, 1);
    }
    jpeg_finish_decompress(&jpeg.info);
    return true;
}

// --- PNG ---

struct PngHeader {
    uint32_t width = 0, height = 0;
    int depth = 0, colour = 0;
    bool transparency = false;  // a tRNS chunk
    bool readable = false;
    int orientation = 0;
    char message[kMessage] = "";
};

uint32_t big32(const uint8_t *at) { return read_number(at, 4, true); }

// Walks the chunks, without inflating any, for what decides how the file is read:
// IHDR, tRNS, an animation's acTL before the first IDAT, and the orientation in eXIf
// wherever it is (Pillow reads as far as it to find it). Orientation kept in text
// chunks (ImageMagick's raw EXIF profile, XMP) is left to Pillow. False, with the
// message set, for a file whose header is damaged.
bool png_header(const uint8_t *data, size_t size, PngHeader &header) {
    if (size < 8 + 25 || std::memcmp(data + 12, "IHDR", 4) != 0 || big32(data + 8) != 13) {
        std::snprintf(header.message, kMessage, "the PNG header is damaged");
        return false;
    }
    const uint8_t *ihdr = data + 16;
    header.width = big32(ihdr);
    header.height = big32(ihdr + 4);
    header.depth = ihdr[8];
    header.colour = ihdr[9];
    if (header.width == 0 || header.height == 0 || header.width > 0x7fffffff ||
        header.height > 0x7fffffff) {
        std::snprintf(header.message, kMessage, "the PNG header is damaged");
        return false;
    }
    header.readable = true;
    bool image_data = false;
    bool declined = false;
    for (size_t at = 8; at + 12 <= size;) {
        const uint64_t length = big32(data + at);
        const uint8_t *type = data + at + 4;
        const uint8_t *body = data + at + 8;
        if (at + 12 + length > size) {
            break;  // truncated: libpng says so when it gets there
        }
        if (std::memcmp(type, "IDAT", 4) == 0) {
            image_data = true;
        } else if (std::memcmp(type, "acTL", 4) == 0 && !image_data) {
            declined = true;
        } else if (std::memcmp(type, "tRNS", 4) == 0) {
            header.transparency = true;
        } else if (std::memcmp(type, "eXIf", 4) == 0) {
            header.orientation = exif_orientation(body, length);
        } else if (std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 ||
                   std::memcmp(type, "iTXt", 4) == 0) {
            static const char kRawExif[] = "Raw profile type exif";
            static const char kXmp[] = "XML:com.adobe.xmp";
            if ((length >= sizeof kRawExif && std::memcmp(body, kRawExif, sizeof kRawExif) == 0) ||
                (length >= sizeof kXmp && std::memcmp(body, kXmp, sizeof kXmp) == 0)) {
                declined = true;
            }
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
        at += 12 + length;
    }
    // Pillow keeps a tRNS colour of a 16-bit or under-8-bit greyscale or RGB file as
    // the file's own value, not the 8-bit one its pixels are given in; such files,
    // rare, are left to it so that they look as they did.
    if (header.transparency && header.colour != PNG_COLOR_TYPE_PALETTE && header.depth != 8) {
        declined = true;
    }
    header.readable = !declined;
    return true;
}

struct PngSource {
    const uint8_t *data;
    size_t size, at;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
    auto *source = static_cast<PngSource *>(png_get_io_ptr(png));
    if (length > source->size - source->at) {
        png_error(png, "image file is truncated");
    }
    std::memcpy(out, source->data + source->at, length);
    source->at += length;
}

struct PngFailure {
    char message[kMessage];
};

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
    auto *failure = static_cast<PngFailure *>(png_get_error_ptr(png));
    std::snprintf(failure->message, kMessage, "%s", message);
    png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

struct Png {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngSource source{};
    PngFailure failure{};
    ~Png() {
        if (png != nullptr) {
            png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        }
    }
};

// 16-bit greyscale, which Pillow rounds from 0..65535 to 8 bits (tavrine's pil_kept),
// where it takes the high byte of every other 16-bit kind.
bool png_rounds(const PngHeader &header) {
    return header.depth == 16 && header.colour == PNG_COLOR_TYPE_GRAY;
}

int png_channels(const PngHeader &header) {
    const bool alpha = (header.colour & PNG_COLOR_MASK_ALPHA) != 0 || header.transparency;
    return alpha ? 4 : 3;
}

// Reads the whole picture into `out`: 8-bit RGB or RGBA (png_channels), or 16-bit
// greyscale big-endian for png_rounds.
bool png_pixels(Png &png, const PngHeader &header, uint8_t *out, png_bytep *rows) {
    if (setjmp(png_jmpbuf(png.png))) {
        return false;
    }
    png_set_user_limits(png.png, 0x7fffffff, 0x7fffffff);
    png_set_read_fn(png.png, &png.source, png_read_memory);
    png_read_info(png.png, png.info);
    png_set_expand(png.png);  // palette to RGB, greyscale to 8 bits, tRNS to alpha
    if (header.depth == 16 && !png_rounds(header)) {
        png_set_strip_16(png.png);
    }
    if (!png_rounds(header)) {
        png_set_gray_to_rgb(png.png);
    }
    png_set_interlace_handling(png.png);
    png_read_update_info(png.png, png.info);
    const size_t stride = png_get_rowbytes(png.png, png.info);
    const size_t expected =
        png_rounds(header) ? header.width * size_t{2} : header.width * size_t(png_channels(header));
    if (stride != expected) {
        png_error(png.png, "unexpected PNG row size");
    }
    for (uint32_t y = 0; y < header.height; ++y) {
        rows[y] = out + stride * y;
    }
    // The chunks after the pixels are not read: Pillow shows a file cut off after
    // its last IDAT, and so does this.
    png_read_image(png.png, rows);
    return true;
}

// --- The way from the decoded picture to the one shown ---

bool swaps(int orientation) { return orientation >= 5 && orientation <= 8; }

// The steps `resized` (tavrine/_pictures/resize.py) takes to `width` x `height`:
// a whole-factor reduction, then the pass across, then the pass down.
struct Plan {
    int factor_x = 1, factor_y = 1;
    float span_x = 0, span_y = 0;
    bool across = false, down = false;
    bool transposes = false;
};

Plan plan_for(int in_width, int in_height, int width, int height, int orientation, int gap) {
    Plan plan;
    plan.factor_x = std::max(1, static_cast<int>(static_cast<double>(in_width) / width / gap));
    plan.factor_y = std::max(1, static_cast<int>(static_cast<double>(in_height) / height / gap));
    plan.span_x = static_cast<float>(static_cast<double>(in_width) / plan.factor_x);
    plan.span_y = static_cast<float>(static_cast<double>(in_height) / plan.factor_y);
    const int reduced_width = (in_width + plan.factor_x - 1) / plan.factor_x;
    const int reduced_height = (in_height + plan.factor_y - 1) / plan.factor_y;
    plan.across = !(width == reduced_width && plan.span_x == static_cast<float>(reduced_width));
    plan.down = !(height == reduced_height && plan.span_y == static_cast<float>(reduced_height));
    plan.transposes = orientation >= 2 && orientation <= 8;
    return plan;
}

bool steps_after_decoding(const Plan &plan) {
    return plan.factor_x > 1 || plan.factor_y > 1 || plan.across || plan.down || plan.transposes;
}

// Resizes and turns `image` to the shown picture in `out`, which is width x height
// (upright) at image.channels. Frees each step's input as soon as its output exists.
// False when memory runs out.
bool finish(Block decoded, Pixels image, const Plan &plan, int width, int height, int orientation,
            bool use_box, uint8_t *out) {
    const int stored_width = swaps(orientation) ? height : width;
    const int stored_height = swaps(orientation) ? width : height;
    const int c = image.channels;
    const bool alpha = c == 4;
    if (alpha && (plan.factor_x > 1 || plan.factor_y > 1 || plan.across || plan.down)) {
        premultiply(image);
    }
    Block held = std::move(decoded);
    // The next step's buffer: `out` for the last step, else a block of its own.
    auto next = [&](int w, int h, bool last, Block &block) -> uint8_t * {
        if (last) {
            return out;
        }
        block.reset(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(w) * h * c)));
        return block.get();
    };
    if (plan.factor_x > 1 || plan.factor_y > 1) {
        Block block;
        Pixels reduced{nullptr, (image.width + plan.factor_x - 1) / plan.factor_x,
                       (image.height + plan.factor_y - 1) / plan.factor_y, c};
        const bool last = !plan.across && !plan.down && !plan.transposes;
        reduced.data = next(reduced.width, reduced.height, last, block);
        if (reduced.data == nullptr) {
            return false;
        }
        reduce(image, reduced, plan.factor_x, plan.factor_y);
        held = std::move(block);
        image = reduced;
    }
    if (plan.across) {
        Coefficients k;
        if (!coefficients(image.width, plan.span_x, stored_width,
                          use_box && stored_width < plan.span_x, k)) {
            return false;
        }
        Block block;
        Pixels wide{nullptr, stored_width, image.height, c};
        wide.data = next(wide.width, wide.height, !plan.down && !plan.transposes, block);
        if (wide.data == nullptr) {
            return false;
        }
        shared_pass(image, wide, k, true);
        held = std::move(block);
        image = wide;
    }
    if (plan.down) {
        Coefficients k;
        if (!coefficients(image.height, plan.span_y, stored_height,
                          use_box && stored_height < plan.span_y, k)) {
            return false;
        }
        Block block;
        Pixels tall{nullptr, image.width, stored_height, c};
        tall.data = next(tall.width, tall.height, !plan.transposes, block);
        if (tall.data == nullptr || !shared_pass(image, tall, k, false)) {
            return false;
        }
        held = std::move(block);
        image = tall;
    }
    if (alpha && (plan.factor_x > 1 || plan.factor_y > 1 || plan.across || plan.down)) {
        unpremultiply(image);
    }
    if (plan.transposes) {
        Pixels upright{out, width, height, c};
        transpose(image, upright, orientation);
    } else if (image.data != out) {
        std::memcpy(out, image.data, static_cast<size_t>(width) * height * c);
    }
    return true;
}

PyObject *raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    return nullptr;
}

// --- What Python calls ---

// A new bytes object of `size` bytes, its contents to be written.
PyObject *new_bytes(size_t size, uint8_t *&data) {
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    data = bytes != nullptr ? reinterpret_cast<uint8_t *>(PyBytes_AsString(bytes)) : nullptr;
    return bytes;
}

bool is_jpeg(const nb::bytes &data) {
    return data.size() >= 3 && std::memcmp(data.c_str(), "\xff\xd8\xff", 3) == 0;
}

bool is_png(const nb::bytes &data) {
    return data.size() >= 8 && std::memcmp(data.c_str(), "\x89PNG\r\n\x1a\n", 8) == 0;
}

nb::object probe(const nb::bytes &data) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.c_str());
    if (is_jpeg(data)) {
        Jpeg jpeg;
        JpegHeader header;
        bool read;
        {
            nb::gil_scoped_release unlocked;
            read = jpeg_header(jpeg, bytes, data.size(), header);
        }
        if (!read) {
            if (!header.precision) {
                return nb::none();
            }
            PyErr_SetString(PyExc_ValueError, jpeg.error.message);
            return nb::object();
        }
        if (!header.readable) {
            return nb::none();
        }
        return nb::make_tuple(header.width, header.height, header.orientation);
    }
    if (is_png(data)) {
        PngHeader header;
        if (!png_header(bytes, data.size(), header)) {
            PyErr_SetString(PyExc_ValueError, header.message);
            return nb::object();
        }
        if (!header.readable) {
            return nb::none();
        }
        return nb::make_tuple(header.width, header.height, header.orientation);
    }
    return nb::none();
}

PyObject *decode_jpeg(const nb::bytes &data, int width, int height, bool use_box, int gap) {
    Jpeg jpeg;
    JpegHeader header;
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.c_str());
    Plan plan;
    Pixels image{nullptr, 0, 0, 3};
    bool read;
    {
        nb::gil_scoped_release unlocked;
        read = jpeg_header(jpeg, bytes, data.size(), header);
        if (read && header.readable) {
            const int orientation = header.orientation;
            const uint64_t stored_width = swaps(orientation) ? height : width;
            const uint64_t stored_height = swaps(orientation) ? width : height;
            read = jpeg_scale(jpeg, stored_width * gap, stored_height * gap);
            image.width = static_cast<int>(jpeg.info.output_width);
            image.height = static_cast<int>(jpeg.info.output_height);
            plan = plan_for(image.width, image.height, static_cast<int>(stored_width),
                            static_cast<int>(stored_height), orientation, gap);
        }
    }
    if (!read || !header.readable) {
        return raise(PyExc_ValueError,
                     read ? "not a JPEG in RGB or greyscale" : jpeg.error.message);
    }
    const size_t decoded_size = bytes_for(image.width, image.height, 3);
    const size_t shown_size = bytes_for(width, height, 3);
    if (decoded_size == 0 || shown_size == 0) {
        return raise(PyExc_MemoryError, "the picture is too large for memory");
    }
    uint8_t *out;
    nb::object shown = nb::steal(new_bytes(shown_size, out));
    if (!shown.is_valid()) {
        return nullptr;
    }
    // Shown as decoded, the picture is decoded straight into the bytes given back.
    const bool direct = !steps_after_decoding(plan);
    Block decoded;
    if (!direct) {
        decoded.reset(static_cast<uint8_t *>(std::malloc(decoded_size)));
        if (!decoded) {
            return raise(PyExc_MemoryError, "out of memory for the decoded picture");
        }
    }
    bool read_pixels, finished = true;
    {
        nb::gil_scoped_release unlocked;
        image.data = direct ? out : decoded.get();
        read_pixels = jpeg_pixels(jpeg, image.data);
        if (read_pixels && !direct) {
            finished = finish(std::move(decoded), image, plan, width, height, header.orientation,
                              use_box, out);
        }
        decoded.reset();
    }
    if (!read_pixels) {
        return raise(PyExc_ValueError, jpeg.error.message);
    }
    if (!finished) {
        return raise(PyExc_MemoryError, "out of memory while resizing");
    }
    return shown.release().ptr();
}

PyObject *decode_png(const nb::bytes &data, int width, int height, const uint8_t *background,
                     bool use_box, int gap) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.c_str());
    PngHeader header;
    if (!png_header(bytes, data.size(), header)) {
        return raise(PyExc_ValueError, header.message);
    }
    const bool rounds = png_rounds(header);
    const int decoded_channels = png_channels(header);
    const size_t read_size = bytes_for(header.width, header.height, rounds ? 2 : decoded_channels);
    const size_t rows_size = bytes_for(header.height, 1, sizeof(png_bytep));
    if (read_size == 0 || rows_size == 0) {
        return raise(PyExc_MemoryError, "the picture is too large for memory");
    }
    Png png;
    png.source = {bytes, data.size(), 0};
    png.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &png.failure, png_fail, png_warn);
    if (png.png != nullptr) {
        png.info = png_create_info_struct(png.png);
    }
    const int orientation = header.orientation;
    const Plan plan = plan_for(static_cast<int>(header.width), static_cast<int>(header.height),
                               swaps(orientation) ? height : width,
                               swaps(orientation) ? width : height, orientation, gap);
    // An opaque RGB picture shown at its own size, upright, is decoded straight into the
    // bytes given back: a 24-megapixel PNG exists once.
    nb::object shown;
    uint8_t *out = nullptr;
    if (!rounds && decoded_channels == 3 && !steps_after_decoding(plan)) {
        shown = nb::steal(new_bytes(read_size, out));
        if (!shown.is_valid()) {
            return nullptr;
        }
    }
    Block decoded(out != nullptr ? nullptr : static_cast<uint8_t *>(std::malloc(read_size)));
    Block rows(static_cast<uint8_t *>(std::malloc(rows_size)));
    if (png.info == nullptr || !(decoded || out != nullptr) || !rows) {
        return raise(PyExc_MemoryError, "out of memory for the decoded picture");
    }
    Pixels image{out != nullptr ? out : decoded.get(), static_cast<int>(header.width),
                 static_cast<int>(header.height), decoded_channels};
    bool read;
    {
        nb::gil_scoped_release unlocked;
        read = png_pixels(png, header, image.data, reinterpret_cast<png_bytep *>(rows.get()));
    }
    rows.reset();
    if (!read) {
        return raise(PyExc_ValueError, png.failure.message);
    }
    if (out != nullptr) {
        return shown.release().ptr();
    }
    if (rounds) {
        // To RGB, rounded as pil_kept rounds: value / 257 + 0.5, truncated.
        const size_t count = static_cast<size_t>(image.width) * image.height;
        Block rgb(static_cast<uint8_t *>(std::malloc(count * 3)));
        if (!rgb) {
            return raise(PyExc_MemoryError, "out of memory for the decoded picture");
        }
        for (size_t i = 0; i < count; ++i) {
            const uint32_t value = (decoded.get()[i * 2] << 8) | decoded.get()[i * 2 + 1];
            const uint8_t grey = static_cast<uint8_t>((2 * value + 257) / 514);
            std::memset(rgb.get() + i * 3, grey, 3);
        }
        decoded = std::move(rgb);
        image = {decoded.get(), image.width, image.height, 3};
    }
    if (image.channels == 4 && !drop_opaque_alpha(image) && background != nullptr) {
        composite(image, background);
    }
    const size_t shown_size = bytes_for(width, height, image.channels);
    if (shown_size == 0) {
        return raise(PyExc_MemoryError, "the picture is too large for memory");
    }
    shown = nb::steal(new_bytes(shown_size, out));
    if (!shown.is_valid()) {
        return nullptr;
    }
    bool done;
    {
        nb::gil_scoped_release unlocked;
        done = finish(std::move(decoded), image, plan, width, height, orientation, use_box, out);
    }
    if (!done) {
        return raise(PyExc_MemoryError, "out of memory while resizing");
    }
    return shown.release().ptr();
}

nb::object decode(const nb::bytes &data, int width, int height, nb::handle background,
                  const char *reducing, int reducing_gap) {
    if (width < 1 || height < 1) {
        PyErr_Format(PyExc_ValueError, "width and height must be 1 or more, not %d x %d", width,
                     height);
        return nb::object();
    }
    if (reducing_gap < 1) {
        PyErr_SetString(PyExc_ValueError, "reducing_gap must be 1 or more");
        return nb::object();
    }
    const bool use_box = std::strcmp(reducing, "BOX") == 0;
    if (!use_box && std::strcmp(reducing, "LANCZOS") != 0) {
        PyErr_Format(PyExc_ValueError, "reducing must be LANCZOS or BOX, not %s", reducing);
        return nb::object();
    }
    uint8_t colour[3];
    const uint8_t *under = nullptr;
    if (!background.is_none()) {
        nb::tuple channels;
        if (!nb::try_cast(background, channels) || channels.size() != 3) {
            PyErr_SetString(PyExc_TypeError, "background must be None or (r, g, b)");
            return nb::object();
        }
        for (size_t i = 0; i < 3; ++i) {
            int channel;
            if (!nb::try_cast(channels[i], channel) || channel < 0 || channel > 255) {
                PyErr_SetString(PyExc_ValueError, "a background's channels are 0 to 255");
                return nb::object();
            }
            colour[i] = static_cast<uint8_t>(channel);
        }
        under = colour;
    }
    PyObject *result;
    if (is_jpeg(data)) {
        result = decode_jpeg(data, width, height, use_box, reducing_gap);
    } else if (is_png(data)) {
        result = decode_png(data, width, height, under, use_box, reducing_gap);
    } else {
        result = raise(PyExc_ValueError, "neither a JPEG nor a PNG");
    }
    return result != nullptr ? nb::steal(result) : nb::object();
}

}  // namespace
}  // namespace tavrine

NB_MODULE(_decode, m) {
    m.def("probe", &tavrine::probe, nb::arg("data"),
          "(width, height, orientation) of a JPEG or PNG file's bytes as stored, its EXIF "
          "orientation 0 when it has none; None for a file this module leaves to Pillow "
          "(another format, CMYK, 12-bit, an animated PNG). ValueError for a damaged "
          "header.");
    m.def("decode", &tavrine::decode, nb::arg("data"), nb::arg("width"), nb::arg("height"),
          nb::arg("background").none(), nb::arg("reducing"), nb::arg("reducing_gap"),
          "Packed pixels of a file probe() takes, upright at width x height: RGB, or RGBA "
          "when some pixels are not opaque and no background (r, g, b) is given to "
          "composite them over. A pass that reduces uses the filter 'reducing' names "
          "(LANCZOS or BOX), after a whole-factor reduction leaving 'reducing_gap' to it. "
          "ValueError with the reason for a damaged file, MemoryError when memory runs "
          "out.");
}
