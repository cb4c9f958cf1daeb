// Pixels to palette indexes with Floyd–Steinberg diffusion, as libsixel 1.10.3's
// sixel_dither_apply_palette maps them for the band writer's settings (its 15-bit
// colour cache, complexion 1, no palette optimisation), index for index, for any
// palette given as bytes.
//
// libsixel's rules, kept here because every one of them changes indexes:
// - A colour is looked up by its top five bits a channel: the first pixel in raster
//   order with those bits finds its nearest entry (the first of equals), and every
//   later pixel with the same bits takes that entry, near or not.
// - The error of a pixel goes 7/16 right, 3/16 down-left, 5/16 down and 1/16
//   down-right, each share truncated toward zero and each addition clamped to 0..255
//   on its own, in raster order; none from the last column or the last row.
// - At x = 0 the down-left share lands one pixel before the row below, which is the
//   same row's last pixel.
//
// One pixel's error feeds the next pixel's lookup, a chain of loads and arithmetic
// that a single row cannot shorten. Two rows are mapped at once instead, the lower
// three pixels behind the upper, so that their chains overlap. The lower row only
// takes colours the cache already holds: a colour it would look up first might be
// met earlier in raster order by the upper row's pixels still to come, so it waits
// for the upper row to end. Its x = 0 down-left share waits too, until the upper
// row has added its own to that pixel.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tavrine {

// Packed RGB where the caller holds it, each pixel's colour as one number, red in its
// low byte: one load a pixel, but three bytes for the last, which has no fourth byte
// after it. The mapping reads its pixels through this shape, so that a picture that
// needs its pixels changed first (palette.h's RGBA) is changed as it is read, not in
// a copy of its own.
class RgbPixels {
public:
    RgbPixels(const unsigned char *data, size_t count) : data_(data), count_(count) {}
    static constexpr bool clear(size_t) { return false; }
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "red is the low byte");
    uint32_t colour(size_t n) const {
        const unsigned char *pixel = data_ + n * 3;
        if (__builtin_expect(n + 1 < count_, 1)) {
            uint32_t colour;
            std::memcpy(&colour, pixel, sizeof colour);
            return colour & 0xffffff;
        }
        return static_cast<uint32_t>(pixel[0] | pixel[1] << 8 | pixel[2] << 16);
    }
    // What tells runs of one colour apart cheaply: the colour itself.
    uint32_t raw(size_t n) const { return colour(n); }
    // Pixel `n`'s channels, where each is wanted on its own.
    void channels(size_t n, unsigned &r, unsigned &g, unsigned &b) const {
        const unsigned char *pixel = data_ + n * 3;
        r = pixel[0];
        g = pixel[1];
        b = pixel[2];
    }

private:
    const unsigned char *data_;
    size_t count_;
};

namespace mapping_detail {

constexpr int kCacheSize = 1 << 15;
// Rows mapped at once, each three pixels behind the one above: two overlap the
// chains enough; more cost more in the bookkeeping than they gain.
constexpr int kRows = 2;
constexpr int kMaxColours = 256;

// A pixel as it is worked on: red, green, blue and a lane left at zero, as 16-bit
// integers, so that each share is a few vector operations for all three channels
// (SSE2 on x86-64, NEON on aarch64). Every value fits: a channel is 0..255 and an
// error at most 255 either way, seven times that under 2^15.
typedef int16_t Lanes __attribute__((vector_size(8)));

inline Lanes clamp_lanes(Lanes value) {
    const Lanes zero = {0, 0, 0, 0};
    const Lanes top = {255, 255, 255, 255};
    value = value < zero ? zero : value;
    return value > top ? top : value;
}

// error * numerator / 16, truncated toward zero as C's division is.
template <int numerator>
inline Lanes share(Lanes error) {
    const Lanes scaled = error * static_cast<int16_t>(numerator);
    return (scaled + ((scaled >> 15) & static_cast<int16_t>(15))) >> 4;
}

inline unsigned cache_key(int r, int g, int b) {
    return static_cast<unsigned>((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3));
}

struct Palette {
    int colours;
    // Channel planes for the nearest-entry search, the entries packed for the chain.
    int red[kMaxColours];
    int green[kMaxColours];
    int blue[kMaxColours];
    Lanes packed[kMaxColours];

    Palette(const unsigned char *palette, int count) : colours(count) {
        for (int i = 0; i < count; ++i) {
            red[i] = palette[i * 3];
            green[i] = palette[i * 3 + 1];
            blue[i] = palette[i * 3 + 2];
            packed[i] = Lanes{static_cast<int16_t>(red[i]), static_cast<int16_t>(green[i]),
                              static_cast<int16_t>(blue[i]), 0};
        }
    }

    // The first entry at the least squared distance.
    int nearest(int r, int g, int b) const {
        int distances[kMaxColours];
        for (int i = 0; i < colours; ++i) {
            const int dr = r - red[i];
            const int dg = g - green[i];
            const int db = b - blue[i];
            distances[i] = dr * dr + dg * dg + db * db;
        }
        int least = distances[0];
        for (int i = 1; i < colours; ++i) {
            least = distances[i] < least ? distances[i] : least;
        }
        int i = 0;
        while (distances[i] != least) {
            ++i;
        }
        return i;
    }
};

// One row being mapped: the next pixel's value with every share it has had so far
// (`current`), and the shares already given to the two pixels below it and below its
// right neighbour, held until the pixel to their right has given its own.
struct Cursor {
    int row = 0;
    int x = 0;
    Lanes *line = nullptr;   // this row's working pixels
    Lanes *below = nullptr;  // the next row's, which this one diffuses into
    Lanes current = {};
    Lanes below_left = {};  // the pixel below x - 1, waiting for x's 3/16
    Lanes below_here = {};  // the pixel below x, waiting for x's 5/16 (has x - 1's 1/16)
    Lanes wrap = {};        // the x = 0 down-left share, when it waits
    bool wrap_waits = false;
};

template <typename Pixels>
class Mapper {
public:
    Mapper(const Pixels &pixels, int width, int height, const Palette &palette, uint16_t *cache,
           Lanes *work, unsigned char *indexes)
        : pixels_(pixels),
          width_(width),
          height_(height),
          palette_(palette),
          cache_(cache),
          work_(work),
          indexes_(indexes) {}

    void run() {
        const int width = width_;
        // cursors[0] maps the upper row, each next one the row below the one before.
        Cursor cursors[kRows];
        bool waits[kRows] = {};
        int active = 0;
        int next_row = 0;
        load_row(0);
        while (active < kRows && next_row < height_) {
            start(cursors[active++], next_row++);
        }
        for (;;) {
            // A row needs the shares of the row above up to two pixels right of it.
            for (int i = active - 1; i >= 1; --i) {
                if (!waits[i] && cursors[i].x + 3 <= cursors[i - 1].x) {
                    waits[i] = !step(cursors[i], false);
                }
            }
            step(cursors[0], true);
            if (cursors[0].x < width) {
                continue;
            }
            if (active == 1) {
                return;
            }
            // The upper row has ended: the one below goes on as the upper, and gets the
            // share its first pixel held back for its last.
            Cursor &second = cursors[1];
            if (second.wrap_waits) {
                Lanes &last = second.line[width - 1];
                last = clamp_lanes(last + second.wrap);
                second.wrap_waits = false;
            }
            for (int i = 1; i < active; ++i) {
                cursors[i - 1] = cursors[i];
                waits[i - 1] = waits[i];
            }
            waits[0] = false;
            --active;
            if (next_row < height_) {
                start(cursors[active], next_row++);
                waits[active++] = false;
            }
        }
    }

private:
    Lanes *slot(int row) const {
        return work_ + static_cast<size_t>(row % (kRows + 1)) * static_cast<size_t>(width_);
    }

    // Rows are loaded in order, top to bottom, as the pixels' reading needs.
    void load_row(int row) {
        const size_t from = static_cast<size_t>(row) * static_cast<size_t>(width_);
        Lanes *to = slot(row);
        for (int x = 0; x < width_; ++x) {
            unsigned r, g, b;
            pixels_.channels(from + static_cast<size_t>(x), r, g, b);
            to[x] =
                Lanes{static_cast<int16_t>(r), static_cast<int16_t>(g), static_cast<int16_t>(b), 0};
        }
    }

    // A row about to be mapped: the row below it gets its pixels from the picture.
    void start(Cursor &cursor, int row) {
        cursor = Cursor{};
        cursor.row = row;
        cursor.line = slot(row);
        if (row + 1 < height_) {
            load_row(row + 1);
            cursor.below = slot(row + 1);
        }
    }

    // Maps the cursor's pixel and gives out its error; false, with nothing done, when
    // the lower row meets a colour the cache does not hold yet.
    bool step(Cursor &c, bool may_look_up) {
        const int x = c.x;
        // The first pixel is read when it is mapped: until then the row above is still
        // giving it its shares.
        if (x == 0) {
            c.current = c.line[0];
        }
        const Lanes pixel = c.current;
        const unsigned key = cache_key(pixel[0], pixel[1], pixel[2]);
        int entry = cache_[key];
        if (entry == 0) {
            if (!may_look_up) {
                return false;
            }
            entry = palette_.nearest(pixel[0], pixel[1], pixel[2]) + 1;
            cache_[key] = static_cast<uint16_t>(entry);
        }
        const int index = entry - 1;
        indexes_[static_cast<size_t>(c.row) * static_cast<size_t>(width_) +
                 static_cast<size_t>(x)] = static_cast<unsigned char>(index);
        const int width = width_;
        c.x = x + 1;
        if (x + 1 >= width) {
            // The last column gives nothing; what it held for the row below is final.
            if (c.below != nullptr && x >= 1) {
                c.below[x - 1] = c.below_left;
                c.below[x] = c.below_here;
            }
            return true;
        }
        const Lanes next = c.line[x + 1];
        if (c.below == nullptr) {
            // The last row gives nothing either.
            c.current = next;
            return true;
        }
        const Lanes error = pixel - palette_.packed[index];
        Lanes right = clamp_lanes(next + share<7>(error));
        Lanes *under = c.below + x;
        if (x == 0) {
            if (width == 2) {
                // The row's last pixel is the right neighbour itself, after its 7/16.
                right = clamp_lanes(right + share<3>(error));
            } else if (may_look_up) {
                c.line[width - 1] = clamp_lanes(c.line[width - 1] + share<3>(error));
            } else {
                c.wrap = share<3>(error);
                c.wrap_waits = true;
            }
            c.below_here = clamp_lanes(under[0] + share<5>(error));
        } else {
            under[-1] = clamp_lanes(c.below_left + share<3>(error));
            c.below_here = clamp_lanes(c.below_here + share<5>(error));
        }
        c.below_left = c.below_here;
        c.below_here = clamp_lanes(under[1] + share<1>(error));
        c.current = right;
        return true;
    }

    Pixels pixels_;
    const int width_;
    const int height_;
    const Palette &palette_;
    uint16_t *cache_;
    Lanes *work_;
    unsigned char *indexes_;
};

}  // namespace mapping_detail

// Maps `width` x `height` `pixels` (RgbPixels, or any class of its shape, read once
// in raster order) to indexes into `palette` (`colours` entries of three bytes, 1 to
// 256 of them), into `indexes` (one byte a pixel), diffusing the error when `diffuse`
// is set, as libsixel 1.10.3's sixel_dither_apply_palette does (libsixel diffuses only
// when the picture has more colours than the palette holds). The pixels are only read.
// Needs no lock and touches nothing shared; false when memory ran out.
template <typename Pixels>
bool map_to_palette(const Pixels &pixels, int width, int height, const unsigned char *palette,
                    int colours, bool diffuse, unsigned char *indexes) {
    using namespace mapping_detail;
    std::unique_ptr<uint16_t, void (*)(void *)> cache(
        static_cast<uint16_t *>(std::calloc(kCacheSize, sizeof(uint16_t))), std::free);
    if (!cache) {
        return false;
    }
    // On the stack: operator new, even its nothrow form, throws and catches inside
    // on failure, and a thread's first exception allocates, which may end the process.
    const Palette entries(palette, colours);
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (!diffuse || width < 2 || height < 2) {
        // Nothing moves between pixels: the cache alone, in raster order.
        uint16_t *table = cache.get();
        // A copy, which the stores of the indexes cannot change.
        Pixels reading = pixels;
        for (size_t n = 0; n < count; ++n) {
            unsigned r, g, b;
            reading.channels(n, r, g, b);
            const unsigned key = cache_key(r, g, b);
            int entry = table[key];
            if (entry == 0) {
                entry = entries.nearest(r, g, b) + 1;
                table[key] = static_cast<uint16_t>(entry);
            }
            indexes[n] = static_cast<unsigned char>(entry - 1);
        }
        return true;
    }
    // The working pixels of the rows being mapped and of the one below them.
    std::unique_ptr<Lanes, void (*)(void *)> work(
        static_cast<Lanes *>(std::malloc(static_cast<size_t>(width) * (kRows + 1) * sizeof(Lanes))),
        std::free);
    if (!work) {
        return false;
    }
    Mapper<Pixels>(pixels, width, height, entries, cache.get(), work.get(), indexes).run();
    return true;
}

}  // namespace tavrine
