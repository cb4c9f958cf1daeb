// The faithful palette of tavrine._bands: colour registers as close to a picture's
// own colours as 256 of them allow. libsixel 1.10.3 builds its palette from a sample
// of the pixels (every sixth one, or fewer), binned at five bits a channel, and keeps
// each box's centre at those five bits: white comes out as 248, two colours of one bin
// become one, and a narrow picture whose sampled columns miss a colour loses it. Here
// a picture of at most 256 distinct colours gets exactly those, each pixel its own;
// a larger one keeps libsixel's boxes, which choose the groups, and each entry becomes
// the mean, at eight bits, of every pixel nearest to it.

#pragma once

#include <sixel.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "arena.h"

namespace tavrine {

// A pixel whose alpha is below this is left unpainted.
constexpr unsigned kOpaqueFrom = 128;

// The pixels as the palette steps take them: packed RGB, with a byte to spare at the
// end so that a pixel can be read as four bytes, and where some are clear, a byte a
// pixel, 1 for each clear one.
struct Pixels {
    Block rgb;
    Block clear;
};

// Packed RGB (3 bytes a pixel) or RGBA (4) to Pixels; false when memory ran out. A pixel
// painted but not opaque is composited over `under` when it is given (the terminal's
// background, when it told it), and drawn as it is otherwise. Each clear pixel takes
// the colour of the last painted one before it (or the first painted one), so that
// libsixel spends no box on colours nobody sees and its diffusion carries no error out
// of them.
inline bool split_pixels(const unsigned char *data, size_t count, bool alpha,
                         const unsigned char *under, Pixels &pixels) {
    pixels.rgb.reset(static_cast<unsigned char *>(std::malloc(count * 3 + 1)));
    if (!pixels.rgb) {
        return false;
    }
    unsigned char *rgb = pixels.rgb.get();
    rgb[count * 3] = 0;
    if (!alpha) {
        std::memcpy(rgb, data, count * 3);
        return true;
    }
    unsigned char last[3] = {0, 0, 0};
    for (size_t n = 0; n < count; ++n) {
        if (data[n * 4 + 3] >= kOpaqueFrom) {
            std::memcpy(last, data + n * 4, 3);
            break;
        }
    }
    for (size_t n = 0; n < count; ++n) {
        const unsigned char *pixel = data + n * 4;
        if (pixel[3] >= kOpaqueFrom) {
            const unsigned a = pixel[3];
            for (int channel = 0; channel < 3; ++channel) {
                last[channel] =
                    under == nullptr || a == 255
                        ? pixel[channel]
                        : static_cast<unsigned char>(
                              (pixel[channel] * a + under[channel] * (255 - a) + 127) / 255);
            }
        } else {
            if (!pixels.clear) {
                pixels.clear.reset(static_cast<unsigned char *>(std::calloc(count, 1)));
                if (!pixels.clear) {
                    return false;
                }
            }
            pixels.clear.get()[n] = 1;
        }
        std::memcpy(rgb + n * 3, last, 3);
    }
    return true;
}

// The painted pixels binned at five bits a channel, as libsixel bins them: each bin's
// count and the sums of its pixels' eight-bit channels.
class Bins {
public:
    static constexpr size_t kCount = size_t{1} << 15;

    // False when memory ran out.
    bool allocate() {
        sums_.reset(static_cast<uint64_t *>(std::calloc(kCount * 4, sizeof(uint64_t))));
        return static_cast<bool>(sums_);
    }

    // A pixel of Pixels::rgb as one number, red in its low byte: one load, which the
    // byte to spare past the last pixel allows.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "red is the low byte");
    static uint32_t colour_at(const unsigned char *pixel) {
        uint32_t colour;
        std::memcpy(&colour, pixel, sizeof colour);
        return colour & 0xffffff;
    }

    // `pixels` pixels (none too) of `colour` (as colour_at gives it) into their bin: a
    // run of one colour at once.
    __attribute__((always_inline)) void add(uint32_t colour, uint64_t pixels) {
        const unsigned r = colour & 255, g = colour >> 8 & 255, b = colour >> 16 & 255;
        uint64_t *cell = sums_.get() + bin_of(r, g, b) * 4;
        cell[0] += r * pixels;
        cell[1] += g * pixels;
        cell[2] += b * pixels;
        cell[3] += pixels;
    }

    // The painted pixels from `begin` to `count` into their bins. With `in_runs`, a run
    // of one colour is counted and added at once: far fewer steps where most pixels
    // repeat the one before (a figure's flat areas), but a test that goes either way at
    // random in a photograph, where a pixel at a time is quicker.
    void fill(const unsigned char *rgb, const unsigned char *clear, size_t begin, size_t count,
              bool in_runs) {
        if (in_runs) {
            uint32_t last = 0;
            uint64_t run = 0;
            for (size_t n = begin; n < count; ++n) {
                if (clear != nullptr && clear[n] != 0) {
                    continue;
                }
                const uint32_t colour = colour_at(rgb + n * 3);
                if (colour == last) {
                    ++run;
                    continue;
                }
                add(last, run);
                last = colour;
                run = 1;
            }
            add(last, run);
            return;
        }
        uint64_t *sums = sums_.get();
        for (size_t n = begin; n < count; ++n) {
            if (clear != nullptr && clear[n] != 0) {
                continue;
            }
            const unsigned char *pixel = rgb + n * 3;
            uint64_t *cell = sums + bin_of(pixel[0], pixel[1], pixel[2]) * 4;
            cell[0] += pixel[0];
            cell[1] += pixel[1];
            cell[2] += pixel[2];
            cell[3] += 1;
        }
    }

    // Each of the `colours` entries becomes the mean of the pixels of the bins nearest
    // to it (by their own mean); an entry nearest to none stays as it is. Allocates
    // nothing, so that it can run among libsixel's guarded steps.
    void true_means(unsigned char *palette, int colours) const {
        // The entries sorted by red, so that a search stops once red alone is farther
        // than the nearest found; it starts from the entry nearest to the bin before,
        // which is nearest to most bins of a run of them as well.
        Entry sorted[kPaletteSize];
        for (int entry = 0; entry < colours; ++entry) {
            const unsigned char *colour = palette + entry * 3;
            sorted[entry] = Entry{colour[0], colour[1], colour[2], entry};
        }
        std::sort(sorted, sorted + colours, [](const Entry &a, const Entry &b) {
            return a.red != b.red ? a.red < b.red : a.index < b.index;
        });
        uint64_t totals[kPaletteSize][4] = {};
        const uint64_t *sums = sums_.get();
        int previous = 0;
        for (size_t bin = 0; bin < kCount; ++bin) {
            const uint64_t *cell = sums + bin * 4;
            if (cell[3] == 0) {
                continue;
            }
            const uint64_t half = cell[3] / 2;
            const int mean[3] = {static_cast<int>((cell[0] + half) / cell[3]),
                                 static_cast<int>((cell[1] + half) / cell[3]),
                                 static_cast<int>((cell[2] + half) / cell[3])};
            previous = nearest(sorted, colours, mean, previous);
            uint64_t *total = totals[sorted[previous].index];
            for (int channel = 0; channel < 4; ++channel) {
                total[channel] += cell[channel];
            }
        }
        for (int entry = 0; entry < colours; ++entry) {
            const uint64_t pixels = totals[entry][3];
            if (pixels == 0) {
                continue;
            }
            for (int channel = 0; channel < 3; ++channel) {
                palette[entry * 3 + channel] =
                    static_cast<unsigned char>((totals[entry][channel] + pixels / 2) / pixels);
            }
        }
    }

private:
    struct Entry {
        int red;
        int green;
        int blue;
        int index;
    };

    __attribute__((always_inline)) static int distance(const Entry &entry, const int *colour) {
        const int dr = entry.red - colour[0];
        const int dg = entry.green - colour[1];
        const int db = entry.blue - colour[2];
        return dr * dr + dg * dg + db * db;
    }

    // Where in `sorted` the entry nearest to `colour` is (squared distance, the lower
    // index on a tie), searched out from `start` upwards and then downwards while red
    // alone is no farther than the nearest found.
    static int nearest(const Entry *sorted, int colours, const int *colour, int start) {
        int best = start;
        int best_distance = distance(sorted[start], colour);
        for (const int step : {1, -1}) {
            for (int at = start + step; at >= 0 && at < colours; at += step) {
                const int dr = sorted[at].red - colour[0];
                if (dr * step > 0 && dr * dr > best_distance) {
                    break;
                }
                const int d = distance(sorted[at], colour);
                if (d < best_distance ||
                    (d == best_distance && sorted[at].index < sorted[best].index)) {
                    best_distance = d;
                    best = at;
                }
            }
        }
        return best;
    }

    static size_t bin_of(unsigned r, unsigned g, unsigned b) {
        return (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);
    }

    std::unique_ptr<uint64_t, FreeDeleter> sums_;
};

// Whether most pixels repeat the one before, from 1024 places spread over the picture:
// whether Bins::fill should take it in runs.
inline bool mostly_runs(const unsigned char *rgb, size_t count) {
    constexpr size_t kPlaces = 1024;
    if (count < 2) {
        return false;
    }
    size_t repeats = 0;
    for (size_t place = 0; place < kPlaces; ++place) {
        const size_t n = 1 + place * (count - 1) / kPlaces;
        repeats += Bins::colour_at(rgb + n * 3) == Bins::colour_at(rgb + (n - 1) * 3) ? 1 : 0;
    }
    return repeats * 2 > kPlaces;
}

// Up to 256 colours (as Bins::colour_at gives them) and their indexes, by open
// addressing, a quarter full at most.
class ColourTable {
public:
    // The index of `colour`, added when new; -1 when it is new and the table is full.
    int find_or_add(uint32_t colour) {
        const uint32_t key = colour + 1;  // 0 is an empty slot
        uint32_t slot = (key * 2654435761u) >> 22;
        while (keys_[slot] != 0 && keys_[slot] != key) {
            slot = (slot + 1) & (kSlots - 1);
        }
        if (keys_[slot] == 0) {
            if (size_ == static_cast<int>(kPaletteSize)) {
                return -1;
            }
            keys_[slot] = key;
            values_[slot] = static_cast<uint8_t>(size_++);
        }
        return values_[slot];
    }

private:
    static constexpr uint32_t kSlots = 1024;
    uint32_t keys_[kSlots] = {};
    uint8_t values_[kSlots];
    int size_ = 0;
};

// The picture's distinct colours among its painted pixels, in the order they first
// appear, when there are at most 256 of them: `palette` and `table` get them. -1 when
// there are more; then the painted pixels before `stopped`, where the scan stopped,
// are in `bins`, for the rest to follow. No index is kept meanwhile: most pictures
// that are read far have more colours.
inline int exact_colours(const unsigned char *rgb, const unsigned char *clear, size_t count,
                         unsigned char *palette, ColourTable &table, Bins &bins, size_t &stopped) {
    int colours = 0;
    uint32_t last = 0;
    uint64_t run = 0;
    for (size_t n = 0; n < count; ++n) {
        if (clear != nullptr && clear[n] != 0) {
            continue;
        }
        const uint32_t colour = Bins::colour_at(rgb + n * 3);
        if (colour == last && run != 0) {
            ++run;
            continue;
        }
        const int index = table.find_or_add(colour);
        if (index < 0) {
            bins.add(last, run);
            stopped = n;
            return -1;
        }
        if (index == colours) {
            std::memcpy(palette + colours * 3, rgb + n * 3, 3);
            ++colours;
        }
        bins.add(last, run);
        last = colour;
        run = 1;
    }
    return colours;
}

// Each pixel's index among the colours exact_colours put in `table`; 0 for a clear one.
inline void exact_indexes(const unsigned char *rgb, const unsigned char *clear, size_t count,
                          ColourTable &table, sixel_index_t *indexes) {
    uint32_t last = 0;
    sixel_index_t last_index = 0;
    bool started = false;
    for (size_t n = 0; n < count; ++n) {
        if (clear != nullptr && clear[n] != 0) {
            indexes[n] = 0;
            continue;
        }
        const uint32_t colour = Bins::colour_at(rgb + n * 3);
        if (!started || colour != last) {
            last_index = static_cast<sixel_index_t>(table.find_or_add(colour));
            last = colour;
            started = true;
        }
        indexes[n] = last_index;
    }
}

}  // namespace tavrine
