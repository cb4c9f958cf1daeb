// tavrine._bands: the stream tavrine_ext writes, byte for byte, in a fraction of
// the time. libsixel still chooses the palette (sixel_dither_initialize); the
// pixels are mapped to it here (mapping.h), as sixel_dither_apply_palette maps
// them, and the bands are written here. libsixel 1.10.3's band writer keeps each
// band's runs in a sorted linked list, inserting and deleting by walking it, which
// is most of an encode's time and quadratic in the runs of a band: noise takes a
// minute. This writer keeps the same runs by start column and picks the next one
// with a bitset, which gives libsixel's greedy order with none of the walking.
//
// The output rules are libsixel 1.10.3's (src/tosixel.c, with tavrine_ext's
// settings): the 7-bit introducer and raster attributes, RGB colour registers,
// runs of more than three sixels as repeats of at most 255, a graphics new line
// between bands and before the first one only when the picture is under six rows
// high. The build leaves this module out for any other libsixel.
//
// sixel_encode_faithful writes the same bands with the faithful palette (palette.h)
// instead of libsixel's, mapped to it the same way, and leaves clear pixels unpainted.

#include <nanobind/nanobind.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <sixel.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>

#include "arena.h"
#include "mapping.h"
#include "palette.h"

namespace nb = nanobind;

namespace {

using tavrine::AllocatorRef;
using tavrine::Arena;
using tavrine::Block;
using tavrine::DitherRef;
using tavrine::kPaletteSize;
using tavrine::raise_memory_error;

constexpr int kBandRows = 6;
// A run of a colour goes on over fewer blank columns than this.
constexpr int kLongestGap = 10;

// What the guarded libsixel steps make, as plain pointers: a longjmp may cut the
// steps short, and then these point into memory the arena has already taken back.
struct Quantised {
    sixel_allocator_t *allocator = nullptr;
    sixel_dither_t *dither = nullptr;
    SIXELSTATUS status = SIXEL_OK;
    const char *failed_step = nullptr;
};

// libsixel chooses the palette; it only reads the pixels for that.
void choose_palette(Quantised &quantised, unsigned char *pixels, int width, int height) {
    quantised.allocator = Arena::new_allocator();
    if (quantised.allocator == nullptr) {
        quantised.failed_step = "libsixel could not make an allocator";
        return;
    }
    quantised.status = sixel_dither_new(&quantised.dither, -1, quantised.allocator);
    if (SIXEL_FAILED(quantised.status) || quantised.dither == nullptr) {
        quantised.failed_step = "libsixel could not make a dither object";
        return;
    }
    quantised.status =
        sixel_dither_initialize(quantised.dither, pixels, width, height, SIXEL_PIXELFORMAT_RGB888,
                                SIXEL_LARGE_NORM, SIXEL_REP_CENTER_BOX, SIXEL_QUALITY_HIGH);
}

// A block grown by doubling, whose growth can fail without an exception.
template <typename T>
class Growing {
public:
    T *data() const { return data_.get(); }
    size_t size() const { return size_; }
    // Makes room for `more` items past the end; false when memory ran out.
    bool reserve(size_t more) {
        if (size_ + more <= capacity_) {
            return true;
        }
        size_t capacity = capacity_ == 0 ? 4096 : capacity_;
        while (capacity < size_ + more) {
            capacity *= 2;
        }
        void *grown = std::realloc(data_.get(), capacity * sizeof(T));
        if (grown == nullptr) {
            return false;
        }
        static_cast<void>(data_.release());
        data_.reset(static_cast<T *>(grown));
        capacity_ = capacity;
        return true;
    }
    // Only within what reserve() made room for.
    void push(const T &item) { data_.get()[size_++] = item; }
    void clear() { size_ = 0; }

private:
    std::unique_ptr<T, tavrine::FreeDeleter> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The stream as it is written. Callers reserve room first, with three bytes to
// spare: the writes only move bytes, and a short run writes three whatever its
// length.
class Stream {
public:
    bool reserve(size_t more) {
        const size_t size = this->size();
        if (size + more <= capacity_) {
            return true;
        }
        size_t capacity = capacity_ == 0 ? 4096 : capacity_;
        while (capacity < size + more) {
            capacity *= 2;
        }
        void *grown = std::realloc(data_.get(), capacity);
        if (grown == nullptr) {
            return false;
        }
        static_cast<void>(data_.release());
        data_.reset(static_cast<char *>(grown));
        capacity_ = capacity;
        end_ = data_.get() + size;
        return true;
    }
    const char *data() const { return data_.get(); }
    size_t size() const { return static_cast<size_t>(end_ - data_.get()); }

    void put(char byte) { *end_++ = byte; }
    void put(const char *text) {
        const size_t length = std::strlen(text);
        std::memcpy(end_, text, length);
        end_ += length;
    }
    void put_number(unsigned value) {
        char digits[10];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) {
            *end_++ = digits[--count];
        }
    }
    // `count` sixels of one value, as libsixel writes them: repeats of at most
    // 255, and a run of three or fewer as it is.
    void put_run(char sixel, int count) {
        if (count <= 3) {
            end_[0] = end_[1] = end_[2] = sixel;
            end_ += count > 0 ? count : 0;
            return;
        }
        while (count > 255) {
            put("!255");
            put(sixel);
            count -= 255;
        }
        if (count > 3) {
            put('!');
            put_number(static_cast<unsigned>(count));
            put(sixel);
        } else {
            end_[0] = end_[1] = end_[2] = sixel;
            end_ += count;
        }
    }

private:
    std::unique_ptr<char, tavrine::FreeDeleter> data_;
    char *end_ = nullptr;
    size_t capacity_ = 0;
};

// A colour's sixel in a column of the band: the rows of the band's six that have
// that colour there, as bits.
struct Sixel {
    int column;
    uint16_t colour;
    uint8_t bits;
};

// One run of a colour in a band: the columns [start, end) of its row of sixels,
// whose sixels other than blanks are by_colour_[first, last).
struct Node {
    int start;
    int end;
    int colour;
    uint32_t first;
    uint32_t last;
};

// Writes the stream; holds the call's working memory for the bands, allocated
// once. Every step of a band costs in proportion to its pixels and its width, not
// to the palette times the width: a band is kept as the list of its sixels other
// than blanks, not as a row of sixels for every colour.
class BandWriter {
public:
    // `alpha`, when not null, is the first alpha byte of RGBA pixels, four bytes apart:
    // a pixel whose alpha is below tavrine::kOpaqueFrom is left unpainted.
    BandWriter(const sixel_index_t *indexes, const unsigned char *alpha, int width, int height,
               int colours)
        : indexes_(indexes), alpha_(alpha), width_(width), height_(height), colours_(colours) {}

    // Writes the whole stream; false when memory ran out.
    bool write(const unsigned char *palette, Stream &stream) {
        const size_t width = static_cast<size_t>(width_);
        const size_t colours = static_cast<size_t>(colours_);
        seen_.reset(static_cast<Sixel *>(std::malloc(kBandRows * width * sizeof(Sixel))));
        by_colour_.reset(static_cast<Sixel *>(std::malloc(kBandRows * width * sizeof(Sixel))));
        colour_begin_.reset(static_cast<size_t *>(std::malloc((colours + 1) * sizeof(size_t))));
        // Where each start column's nodes begin in the sorted order, and how far
        // they have been taken; one more for the end.
        column_begin_.reset(static_cast<int *>(std::malloc((width + 1) * sizeof(int))));
        column_next_.reset(static_cast<int *>(std::malloc((width + 1) * sizeof(int))));
        occupied_.reset(static_cast<uint64_t *>(std::calloc((width + 63) / 64, sizeof(uint64_t))));
        if (!seen_ || !by_colour_ || !colour_begin_ || !column_begin_ || !column_next_ ||
            !occupied_ || !stream.reserve(64 + colours * 20)) {
            return false;
        }

        // P2 = 1: pixels no sixel sets keep what was there, the terminal's background.
        stream.put(alpha_ != nullptr ? "\x1bP0;1;q\"1;1;" : "\x1bPq\"1;1;");
        stream.put_number(static_cast<unsigned>(width_));
        stream.put(';');
        stream.put_number(static_cast<unsigned>(height_));
        for (int colour = 0; colour < colours_; ++colour) {
            stream.put('#');
            stream.put_number(static_cast<unsigned>(colour));
            stream.put(";2;");
            for (int channel = 0; channel < 3; ++channel) {
                if (channel != 0) {
                    stream.put(';');
                }
                stream.put_number((palette[colour * 3 + channel] * 100u + 127) / 255);
            }
        }

        for (int top = 0; top < height_; top += kBandRows) {
            const int rows = height_ - top < kBandRows ? height_ - top : kBandRows;
            mark_band(top, rows);
            if (!find_nodes() || !stream.reserve(4)) {
                return false;
            }
            // libsixel writes the graphics new line unless the band ends on row 5.
            if (top != 0 || rows != kBandRows) {
                stream.put('-');
            }
            if (!write_nodes(stream)) {
                return false;
            }
        }
        if (!stream.reserve(5)) {
            return false;
        }
        stream.put("\x1b\\");
        return true;
    }

private:
    // The band's sixels other than blanks, column by column, each column's in the
    // order its colours first appear from the top.
    void mark_band(int top, int rows) {
        const size_t width = static_cast<size_t>(width_);
        Sixel *seen = seen_.get();
        const sixel_index_t *lines[kBandRows];
        const unsigned char *alpha_lines[kBandRows];
        for (int row = 0; row < rows; ++row) {
            lines[row] = indexes_ + static_cast<size_t>(top + row) * width;
            alpha_lines[row] =
                alpha_ == nullptr ? nullptr : alpha_ + static_cast<size_t>(top + row) * width * 4;
        }
        // Each colour of a column once, with the rows that have it as its bits,
        // without a branch per pixel: every row writes its colour's sixel, and keeps
        // it only when no row above it had the same colour. A clear pixel's colour is
        // none of the palette's, and its sixel is never kept.
        uint32_t count = 0;
        for (int x = 0; x < width_; ++x) {
            int colour[kBandRows];
            for (int row = 0; row < rows; ++row) {
                colour[row] = lines[row][x];
            }
            if (alpha_ != nullptr) {
                for (int row = 0; row < rows; ++row) {
                    colour[row] =
                        alpha_lines[row][static_cast<size_t>(x) * 4] < tavrine::kOpaqueFrom
                            ? kClear
                            : colour[row];
                }
            }
            for (int row = 0; row < rows; ++row) {
                unsigned bits = 0;
                for (int other = 0; other < rows; ++other) {
                    bits |= static_cast<unsigned>(colour[other] == colour[row]) << other;
                }
                seen[count] =
                    Sixel{x, static_cast<uint16_t>(colour[row]), static_cast<uint8_t>(bits)};
                count += (bits & ((1u << row) - 1)) == 0 && colour[row] != kClear ? 1 : 0;
            }
        }
        seen_count_ = count;
    }

    // The band's nodes as libsixel finds them, colour by colour; then sorted by
    // start column, then the longer first, then by colour, as libsixel's list
    // keeps them.
    bool find_nodes() {
        const size_t width = static_cast<size_t>(width_);
        const Sixel *seen = seen_.get();
        const size_t count = seen_count_;

        // Counting sort of the sixels by colour; stable, so columns ascending.
        size_t *begin = colour_begin_.get();
        std::memset(begin, 0, (static_cast<size_t>(colours_) + 1) * sizeof(size_t));
        for (size_t n = 0; n < count; ++n) {
            ++begin[seen[n].colour + 1];
        }
        for (int colour = 0; colour < colours_; ++colour) {
            begin[colour + 1] += begin[colour];
        }
        Sixel *by_colour = by_colour_.get();
        for (size_t n = 0; n < count; ++n) {
            by_colour[begin[seen[n].colour]++] = seen[n];
        }

        // A run goes on over fewer than ten blank columns; libsixel's scan ends
        // one at the colour's last sixel of the band however far the row goes on.
        found_.clear();
        for (size_t n = 0; n < count;) {
            const size_t first = n;
            const int colour = by_colour[n].colour;
            const int start = by_colour[n].column;
            int end = start + 1;
            for (++n; n < count && by_colour[n].colour == colour &&
                      by_colour[n].column - end < kLongestGap;
                 ++n) {
                end = by_colour[n].column + 1;
            }
            if (!found_.reserve(1)) {
                return false;
            }
            found_.push(
                Node{start, end, colour, static_cast<uint32_t>(first), static_cast<uint32_t>(n)});
        }

        // Counting sort of the nodes by start column; stable, so colours ascending.
        int *column_begin = column_begin_.get();
        std::memset(column_begin, 0, (width + 1) * sizeof(int));
        const size_t nodes = found_.size();
        const Node *found = found_.data();
        for (size_t n = 0; n < nodes; ++n) {
            ++column_begin[found[n].start + 1];
        }
        for (size_t x = 0; x < width; ++x) {
            column_begin[x + 1] += column_begin[x];
        }
        if (!sorted_.reserve(nodes)) {
            return false;
        }
        int *next = column_next_.get();
        std::memcpy(next, column_begin, (width + 1) * sizeof(int));
        Node *sorted = sorted_.data();
        uint64_t *occupied = occupied_.get();
        for (size_t n = 0; n < nodes; ++n) {
            const Node &node = found[n];
            sorted[next[node.start]++] = node;
            occupied[node.start >> 6] |= uint64_t{1} << (node.start & 63);
        }
        // Within a column, the longer run first. A column starts at most one node
        // of each colour of its six sixels, so insertion sort, which is stable.
        for (size_t x = 0; x < width; ++x) {
            for (int n = column_begin[x] + 1; n < column_begin[x + 1]; ++n) {
                const Node node = sorted[n];
                int at = n;
                while (at > column_begin[x] && sorted[at - 1].end < node.end) {
                    sorted[at] = sorted[at - 1];
                    --at;
                }
                sorted[at] = node;
            }
        }
        std::memcpy(next, column_begin, (width + 1) * sizeof(int));
        remaining_ = nodes;
        return true;
    }

    // The first column at or after `x` that still has a node, or -1.
    int next_column(int x) const {
        const uint64_t *occupied = occupied_.get();
        const size_t words = (static_cast<size_t>(width_) + 63) / 64;
        size_t word = static_cast<size_t>(x) >> 6;
        if (word >= words) {
            return -1;
        }
        uint64_t bits = occupied[word] & (~uint64_t{0} << (x & 63));
        while (bits == 0) {
            if (++word == words) {
                return -1;
            }
            bits = occupied[word];
        }
        return static_cast<int>(word * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
    }

    // libsixel's order: from the left, each time the first node (by start, longer
    // first, then colour) that starts at or after where the last one ended; when
    // none is left there, a graphics carriage return and again from the left.
    bool write_nodes(Stream &stream) {
        const int *column_begin = column_begin_.get();
        int *next = column_next_.get();
        uint64_t *occupied = occupied_.get();
        const Node *sorted = sorted_.data();
        int x = 0;
        while (remaining_ != 0) {
            const int column = next_column(x);
            if (column < 0) {
                if (!stream.reserve(4)) {
                    return false;
                }
                stream.put('$');
                x = 0;
                continue;
            }
            const Node &node = sorted[next[column]++];
            if (next[column] == column_begin[column + 1]) {
                occupied[column >> 6] &= ~(uint64_t{1} << (column & 63));
            }
            --remaining_;
            // A colour register, the blank run to the start, and at most one byte
            // a column after it.
            if (!stream.reserve(16 + static_cast<size_t>(node.end - x))) {
                return false;
            }
            if (node.colour != active_colour_) {
                stream.put('#');
                stream.put_number(static_cast<unsigned>(node.colour));
                active_colour_ = node.colour;
            }
            stream.put_run('?', node.start - x);
            // Runs of equal sixels in adjacent columns, blanks between them.
            const Sixel *sixels = by_colour_.get();
            uint32_t at = node.first;
            while (at < node.last) {
                const uint8_t bits = sixels[at].bits;
                uint32_t run = at + 1;
                while (run < node.last && sixels[run].bits == bits &&
                       sixels[run].column == sixels[run - 1].column + 1) {
                    ++run;
                }
                stream.put_run(static_cast<char>('?' + bits), static_cast<int>(run - at));
                if (run < node.last) {
                    stream.put_run('?', sixels[run].column - sixels[run - 1].column - 1);
                }
                at = run;
            }
            x = node.end;
        }
        return true;
    }

    template <typename T>
    using Owned = std::unique_ptr<T, tavrine::FreeDeleter>;

    // Below every palette index.
    static constexpr int kClear = -1;
    const sixel_index_t *indexes_;
    const unsigned char *alpha_;
    const int width_;
    const int height_;
    const int colours_;
    Owned<Sixel> seen_;
    Owned<Sixel> by_colour_;
    Owned<size_t> colour_begin_;
    Owned<int> column_begin_;
    Owned<int> column_next_;
    Owned<uint64_t> occupied_;
    Growing<Node> found_;
    Growing<Node> sorted_;
    size_t seen_count_ = 0;
    size_t remaining_ = 0;
    // Kept from band to band, as libsixel keeps it.
    int active_colour_ = -1;
};

}  // namespace

namespace {

// The caller's pixels as a buffer, held for the call and released at its end.
class PixelView {
public:
    // False, with the exception set, for an object without the buffer protocol or
    // whose buffer is not contiguous.
    bool take(PyObject *object) {
        if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) != 0) {
            return false;
        }
        held_ = true;
        return true;
    }
    ~PixelView() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }
    // libsixel's palette choice takes a mutable pointer but only reads through it.
    unsigned char *data() const { return static_cast<unsigned char *>(view_.buf); }
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// libsixel's palette for `pixels` into `palette`, and whether libsixel diffuses with
// it: only for a picture with more colours than its palette holds. The number of
// colours, or -1 with the exception set. Under the interpreter lock, as libsixel's
// median cut sorts through a static; its objects are gone by the return, so that
// what follows may let the lock go.
int libsixel_palette(unsigned char *pixels, int width, int height, unsigned char *palette,
                     bool &diffuse) {
    // Declared before the references, so that it outlives them: their unrefs
    // free through it.
    Arena arena;
    Quantised quantised;
    if (!arena.run([&] { choose_palette(quantised, pixels, width, height); })) {
        raise_memory_error("out of memory inside libsixel");
        return -1;
    }
    AllocatorRef allocator(quantised.allocator);
    DitherRef dither(quantised.dither);
    if (quantised.failed_step != nullptr) {
        raise_memory_error(quantised.failed_step);
        return -1;
    }
    if (!tavrine::check_status(quantised.status)) {
        return -1;
    }
    const int colours = sixel_dither_get_num_of_palette_colors(dither.get());
    if (colours < 1 || colours > static_cast<int>(kPaletteSize)) {
        tavrine::raise_error(PyExc_RuntimeError, "libsixel chose no palette");
        return -1;
    }
    std::memcpy(palette, sixel_dither_get_palette(dither.get()), static_cast<size_t>(colours) * 3);
    diffuse = sixel_dither_get_num_of_histogram_colors(dither.get()) > colours;
    return colours;
}

// Runs `work`, which touches no Python object and calls no libsixel, without the
// interpreter lock, so that other threads run meanwhile, libsixel calls among them.
// Returns what `work` returns.
template <typename Work>
auto without_lock(Work &&work) {
    nb::gil_scoped_release released;
    return work();
}

// The bands of `indexes` into `stream`: what failed, or null. `alpha` as BandWriter
// takes it.
const char *write_bands(const sixel_index_t *indexes, const unsigned char *alpha, int width,
                        int height, const unsigned char *palette, int colours, Stream &stream) {
    BandWriter writer(indexes, alpha, width, height, colours);
    return writer.write(palette, stream) ? nullptr : "out of memory for the sixel stream";
}

// `pixels` (new, as map_to_palette reads them) mapped to `palette` as libsixel's
// sixel_dither_apply_palette maps them (mapping.h), then their bands into `stream`:
// what failed, or null.
template <typename Pixels>
const char *map_and_write(const Pixels &pixels, const unsigned char *alpha, int width, int height,
                          const unsigned char *palette, int colours, bool diffuse, Stream &stream) {
    const size_t pixel_count = static_cast<size_t>(width) * static_cast<size_t>(height);
    Block indexes(static_cast<unsigned char *>(std::malloc(pixel_count)));
    if (!indexes ||
        !tavrine::map_to_palette(pixels, width, height, palette, colours, diffuse, indexes.get())) {
        return "out of memory for the palette indexes";
    }
    return write_bands(indexes.get(), alpha, width, height, palette, colours, stream);
}

nb::bytes stream_or_memory_error(const char *failure, const Stream &stream) {
    if (failure != nullptr) {
        return raise_memory_error(failure);
    }
    return tavrine::bytes_or_memory_error(stream.data(), stream.size());
}

nb::bytes sixel_encode_bytes(nb::handle pixel_data, int width, int height) {
    PixelView pixels;
    if (!pixels.take(pixel_data.ptr())) {
        return tavrine::pending_error();
    }
    if (width < 1 || height < 1) {
        return tavrine::bytes_or_memory_error("", 0);
    }
    if (!tavrine::check_image_size(static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                                   pixels.size())) {
        return tavrine::pending_error();
    }
    unsigned char palette[kPaletteSize * 3];
    bool diffuse = false;
    const int colours = libsixel_palette(pixels.data(), width, height, palette, diffuse);
    if (colours < 0) {
        return tavrine::pending_error();
    }
    Stream stream;
    const char *failure = without_lock([&] {
        return map_and_write(tavrine::RgbPixels(pixels.data(), static_cast<size_t>(width) * height),
                             nullptr, width, height, palette, colours, diffuse, stream);
    });
    return stream_or_memory_error(failure, stream);
}

// The faithful palette's encode of the held pixels, which `pixels` reads afresh each time
// it is called (RgbPixels or RgbaPixels); `alpha` as BandWriter takes it. Everything but
// libsixel's palette choice, for a picture that needs one, is this module's own work on
// the held buffer and this call's own memory, without the lock.
// `Sum` is what the bins add in (tavrine::Bins).
template <typename Sum, typename MakePixels>
nb::bytes faithful(const PixelView &view, int width, int height, const unsigned char *alpha,
                   MakePixels &&pixels) {
    const size_t pixel_count = static_cast<size_t>(width) * static_cast<size_t>(height);
    using Pixels = decltype(pixels());
    constexpr bool kRgb = std::is_same_v<Pixels, tavrine::RgbPixels>;
    tavrine::Bins<Sum> bins;
    // What libsixel's palette choice reads: the held RGB itself, or for RGBA, its colours
    // where libsixel reads them.
    Block sample;
    size_t sampled = 0;
    unsigned char palette[kPaletteSize * 3];
    int colours = -1;
    Stream stream;
    const char *failure = without_lock([&]() -> const char * {
        tavrine::ColourTable table;
        uint64_t counts[kPaletteSize];
        size_t stopped = 0;
        colours = tavrine::exact_colours(pixels(), pixel_count, palette, table, counts, stopped);
        if (colours < 0) {
            if (!bins.allocate()) {
                return "out of memory for the colour bins";
            }
            for (size_t colour = 0; colour < kPaletteSize; ++colour) {
                uint32_t packed = 0;
                std::memcpy(&packed, palette + colour * 3, 3);
                bins.add(packed, counts[colour]);
            }
            bins.fill(pixels(), stopped, pixel_count, tavrine::mostly_runs(pixels(), pixel_count));
            if constexpr (!kRgb) {
                sample = tavrine::libsixel_sample(pixels(), pixel_count, sampled);
                if (!sample) {
                    return "out of memory for the pixels libsixel reads";
                }
            }
            return nullptr;
        }
        Block exact(static_cast<unsigned char *>(std::malloc(pixel_count)));
        if (!exact) {
            return "out of memory for the pixels' palette indexes";
        }
        tavrine::exact_indexes(pixels(), pixel_count, table, exact.get());
        return write_bands(exact.get(), alpha, width, height, palette, colours, stream);
    });
    if (failure == nullptr && colours < 0) {
        // libsixel's boxes choose the groups; each entry becomes the mean of the pixels
        // nearest to it, and the pixels are mapped and diffused as libsixel would with
        // that palette set.
        bool diffuse = false;
        colours =
            kRgb ? libsixel_palette(view.data(), width, height, palette, diffuse)
                 : libsixel_palette(sample.get(), static_cast<int>(sampled), 1, palette, diffuse);
        sample.reset();
        if (colours < 0) {
            return tavrine::pending_error();
        }
        failure = without_lock([&] {
            bins.true_means(palette, colours);
            return map_and_write(pixels(), alpha, width, height, palette, colours, diffuse, stream);
        });
    }
    return stream_or_memory_error(failure, stream);
}

// faithful, with the bins in 32 bits where the picture is small enough.
template <typename MakePixels>
nb::bytes faithful_in_bins(const PixelView &view, int width, int height, const unsigned char *alpha,
                           MakePixels &&pixels) {
    const uint64_t pixel_count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (pixel_count <= tavrine::Bins<uint32_t>::kMostPixels) {
        return faithful<uint32_t>(view, width, height, alpha, pixels);
    }
    return faithful<uint64_t>(view, width, height, alpha, pixels);
}

nb::bytes sixel_encode_faithful(nb::handle pixel_data, int width, int height, bool alpha,
                                std::optional<std::array<uint8_t, 3>> background) {
    PixelView view;
    if (!view.take(pixel_data.ptr())) {
        return tavrine::pending_error();
    }
    if (width < 1 || height < 1) {
        return tavrine::bytes_or_memory_error("", 0);
    }
    const size_t channels = alpha ? 4 : 3;
    // libsixel takes the sizes of the RGB it reads.
    if (!tavrine::check_image_size(static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                                   SIZE_MAX)) {
        return tavrine::pending_error();
    }
    const size_t pixel_count = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (view.size() < pixel_count * channels) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "pixel_data too short: %d x %d pixels need %zu bytes, %zu given", width,
                      height, pixel_count * channels, view.size());
        return tavrine::raise_error(PyExc_ValueError, message);
    }
    const unsigned char *under = background ? background->data() : nullptr;
    if (!alpha) {
        return faithful_in_bins(view, width, height, nullptr,
                                [&] { return tavrine::RgbPixels(view.data(), pixel_count); });
    }
    // Each pass reads the RGBA afresh, from the first painted pixel's colour.
    const tavrine::Clearing clearing =
        without_lock([&] { return tavrine::clearing_of(view.data(), pixel_count); });
    return faithful_in_bins(
        view, width, height, clearing.any_clear ? view.data() + 3 : nullptr,
        [&] { return tavrine::RgbaPixels(view.data(), under, clearing.first); });
}

}  // namespace

NB_MODULE(_bands, m) {
    m.def("sixel_encode_bytes", &sixel_encode_bytes, nb::arg("pixel_data"), nb::arg("width"),
          nb::arg("height"),
          "Encode 'pixel_data' RGB data (3 bytes per pixel) into sixels format, as "
          "tavrine_ext.sixel_encode_bytes does, byte for byte.");
    m.def("sixel_encode_faithful", &sixel_encode_faithful, nb::arg("pixel_data"), nb::arg("width"),
          nb::arg("height"), nb::arg("alpha") = false, nb::arg("background") = nb::none(),
          "Encode 'pixel_data' RGB data (3 bytes per pixel), or RGBA (4) with alpha=True, "
          "into sixels format with a palette of the picture's own colours: exactly them "
          "when there are at most 256, otherwise libsixel's groups, each the mean of its "
          "pixels. Pixels whose alpha is below 128 are left unpainted; the others not "
          "opaque are composited over 'background' (r, g, b) when it is given.");
    m.attr("libsixel_version") = LIBSIXEL_VERSION;
}
