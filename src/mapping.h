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

namespace mapping_detail {

constexpr int kCacheSize = 1 << 15;
// Rows mapped at once, each three pixels behind the one above.
constexpr int kRows = 4;
constexpr int kMaxColours = 256;

inline int clamp_channel(int value) { return value < 0 ? 0 : value > 255 ? 255 : value; }

inline unsigned cache_key(int r, int g, int b) {
    return static_cast<unsigned>((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3));
}

struct Palette {
    int colours;
    // Channel planes for the nearest-entry search, the entries packed for the chain.
    int red[kMaxColours];
    int green[kMaxColours];
    int blue[kMaxColours];
    int32_t packed[kMaxColours][3];

    Palette(const unsigned char *palette, int count) : colours(count) {
        for (int i = 0; i < count; ++i) {
            red[i] = packed[i][0] = palette[i * 3];
            green[i] = packed[i][1] = palette[i * 3 + 1];
            blue[i] = packed[i][2] = palette[i * 3 + 2];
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
    unsigned char *line = nullptr;   // this row's working pixels
    unsigned char *below = nullptr;  // the next row's, which this one diffuses into
    int current[3] = {};
    int below_left[3] = {};  // the pixel below x - 1, waiting for x's 3/16
    int below_here[3] = {};  // the pixel below x, waiting for x's 5/16 (has x - 1's 1/16)
    int wrap[3] = {};        // the x = 0 down-left share, when it waits
    bool wrap_waits = false;
};

class Mapper {
public:
    Mapper(const unsigned char *pixels, int width, int height, const Palette &palette,
           uint16_t *cache, unsigned char *work, unsigned char *indexes)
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
                unsigned char *last = second.line + static_cast<size_t>(width - 1) * 3;
                for (int n = 0; n < 3; ++n) {
                    last[n] = static_cast<unsigned char>(clamp_channel(last[n] + second.wrap[n]));
                }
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
    unsigned char *slot(int row) const {
        return work_ + static_cast<size_t>(row % (kRows + 1)) * static_cast<size_t>(width_) * 3;
    }

    void load_row(int row) {
        std::memcpy(slot(row), pixels_ + static_cast<size_t>(row) * static_cast<size_t>(width_) * 3,
                    static_cast<size_t>(width_) * 3);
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
            for (int n = 0; n < 3; ++n) {
                c.current[n] = c.line[n];
            }
        }
        const int r = c.current[0];
        const int g = c.current[1];
        const int b = c.current[2];
        const unsigned key = cache_key(r, g, b);
        int entry = cache_[key];
        if (entry == 0) {
            if (!may_look_up) {
                return false;
            }
            entry = palette_.nearest(r, g, b) + 1;
            cache_[key] = static_cast<uint16_t>(entry);
        }
        const int index = entry - 1;
        indexes_[static_cast<size_t>(c.row) * static_cast<size_t>(width_) +
                 static_cast<size_t>(x)] = static_cast<unsigned char>(index);
        const int32_t *chosen = palette_.packed[index];
        const int width = width_;
        c.x = x + 1;
        if (x + 1 >= width) {
            // The last column gives nothing; what it held for the row below is final.
            if (c.below != nullptr && x >= 1) {
                unsigned char *under = c.below + static_cast<size_t>(x - 1) * 3;
                for (int n = 0; n < 3; ++n) {
                    under[n] = static_cast<unsigned char>(c.below_left[n]);
                    under[n + 3] = static_cast<unsigned char>(c.below_here[n]);
                }
            }
            return true;
        }
        const unsigned char *next = c.line + static_cast<size_t>(x + 1) * 3;
        if (c.below == nullptr) {
            // The last row gives nothing either.
            for (int n = 0; n < 3; ++n) {
                c.current[n] = next[n];
            }
            return true;
        }
        const int error[3] = {r - chosen[0], g - chosen[1], b - chosen[2]};
        int right[3];
        for (int n = 0; n < 3; ++n) {
            right[n] = clamp_channel(next[n] + error[n] * 7 / 16);
        }
        unsigned char *under = c.below + static_cast<size_t>(x) * 3;
        if (x == 0) {
            if (width == 2) {
                // The row's last pixel is the right neighbour itself, after its 7/16.
                for (int n = 0; n < 3; ++n) {
                    right[n] = clamp_channel(right[n] + error[n] * 3 / 16);
                }
            } else if (may_look_up) {
                unsigned char *last = c.line + static_cast<size_t>(width - 1) * 3;
                for (int n = 0; n < 3; ++n) {
                    last[n] =
                        static_cast<unsigned char>(clamp_channel(last[n] + error[n] * 3 / 16));
                }
            } else {
                for (int n = 0; n < 3; ++n) {
                    c.wrap[n] = error[n] * 3 / 16;
                }
                c.wrap_waits = true;
            }
            for (int n = 0; n < 3; ++n) {
                c.below_here[n] = clamp_channel(under[n] + error[n] * 5 / 16);
            }
        } else {
            for (int n = 0; n < 3; ++n) {
                under[n - 3] =
                    static_cast<unsigned char>(clamp_channel(c.below_left[n] + error[n] * 3 / 16));
                c.below_here[n] = clamp_channel(c.below_here[n] + error[n] * 5 / 16);
            }
        }
        for (int n = 0; n < 3; ++n) {
            c.below_left[n] = c.below_here[n];
            c.below_here[n] = clamp_channel(under[n + 3] + error[n] / 16);
            c.current[n] = right[n];
        }
        return true;
    }

    const unsigned char *pixels_;
    const int width_;
    const int height_;
    const Palette &palette_;
    uint16_t *cache_;
    unsigned char *work_;
    unsigned char *indexes_;
};

}  // namespace mapping_detail

// Maps `width` x `height` packed RGB `pixels` to indexes into `palette` (`colours`
// entries of three bytes, 1 to 256 of them), into `indexes` (one byte a pixel),
// diffusing the error when `diffuse` is set, as libsixel 1.10.3's
// sixel_dither_apply_palette does (libsixel diffuses only when the picture has more
// colours than the palette holds). `pixels` is left as it was. Needs no lock and
// touches nothing shared; false when memory ran out.
inline bool map_to_palette(const unsigned char *pixels, int width, int height,
                           const unsigned char *palette, int colours, bool diffuse,
                           unsigned char *indexes) {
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
        for (size_t n = 0; n < count; ++n) {
            const unsigned char *pixel = pixels + n * 3;
            const unsigned key = cache_key(pixel[0], pixel[1], pixel[2]);
            int entry = table[key];
            if (entry == 0) {
                entry = entries.nearest(pixel[0], pixel[1], pixel[2]) + 1;
                table[key] = static_cast<uint16_t>(entry);
            }
            indexes[n] = static_cast<unsigned char>(entry - 1);
        }
        return true;
    }
    // The working pixels of the rows being mapped and of the one below them.
    std::unique_ptr<unsigned char, void (*)(void *)> work(
        static_cast<unsigned char *>(std::malloc(static_cast<size_t>(width) * 3 * (kRows + 1))),
        std::free);
    if (!work) {
        return false;
    }
    Mapper(pixels, width, height, entries, cache.get(), work.get(), indexes).run();
    return true;
}

}  // namespace tavrine
