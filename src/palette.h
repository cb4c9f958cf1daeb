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
#include "mapping.h"

namespace tavrine {

// A pixel whose alpha is below this is left unpainted.
constexpr unsigned kOpaqueFrom = 128;

// RGBA where the caller holds it, as the palette steps take it, read in raster order
// (a new one for each pass): a pixel painted but not opaque is composited over `under`
// when it is given (the terminal's background, when it told it), and drawn as it is
// otherwise. Each clear pixel takes the colour of the last painted one before it (the
// first painted one, as it is, before any), so that libsixel spends no box on colours
// nobody sees and the diffusion carries no error out of them. Read where it is, so
// that the caller's pixels are never copied whole.
class RgbaPixels {
public:
    // `first` is the colour of the first painted pixel as it is (clearing_of).
    RgbaPixels(const unsigned char *data, const unsigned char *under, uint32_t first)
        : data_(data), under_(under), first_(first), last_(first) {}

    bool clear(size_t n) const { return data_[n * 4 + 3] < kOpaqueFrom; }

    // Pixel `n`'s colour, red in the low byte. For a clear one, every painted pixel
    // before it has been read, so that it gets the right colour.
    uint32_t colour(size_t n) {
        const uint32_t pixel = raw(n);
        // A run of one value, painted or clear, is worked out once.
        if (pixel == last_raw_) {
            return last_;
        }
        if (pixel >> 24 < kOpaqueFrom) {
            return last_;
        }
        last_raw_ = pixel;
        last_ = painted(pixel);
        return last_;
    }

    void channels(size_t n, unsigned &r, unsigned &g, unsigned &b) {
        const uint32_t pixel = colour(n);
        r = pixel & 255;
        g = pixel >> 8 & 255;
        b = pixel >> 16;
    }

    // The pixel's four bytes as they are, alpha in the high byte.
    uint32_t raw(size_t n) const {
        uint32_t pixel;
        std::memcpy(&pixel, data_ + n * 4, sizeof pixel);
        return pixel;
    }

    // The colour of every `step`-th pixel, as colour() gives it, into `to` (three bytes
    // each), the pixels between read only as far back from each as its painted one.
    void every(size_t step, size_t count, unsigned char *to) const {
        uint32_t carried = first_;
        for (size_t n = 0, since = 0; n < count; since = n + 1, n += step) {
            // The last painted pixel after the one before, if any; else that one's colour.
            for (size_t at = n + 1; at-- > since;) {
                if (!clear(at)) {
                    carried = painted(raw(at));
                    break;
                }
            }
            for (int channel = 0; channel < 3; ++channel) {
                *to++ = static_cast<unsigned char>(carried >> (channel * 8));
            }
        }
    }

private:
    // A painted pixel's colour: composited over under_ when it is given.
    uint32_t painted(uint32_t pixel) const {
        const unsigned a = pixel >> 24;
        if (under_ == nullptr || a == 255) {
            return pixel & 0xffffff;
        }
        uint32_t colour = 0;
        for (int channel = 0; channel < 3; ++channel) {
            const unsigned value = pixel >> (channel * 8) & 255;
            colour |= (value * a + under_[channel] * (255 - a) + 127) / 255 << (channel * 8);
        }
        return colour;
    }

    const unsigned char *data_;
    const unsigned char *under_;
    uint32_t first_;
    uint32_t last_;
    // The last painted pixel as it is, whose colour last_ is; a clear value until one is
    // read, as last_ starts as a colour no pixel read has given.
    uint32_t last_raw_ = 0;
};
// What RgbaPixels needs before its first pass and the bands need at the end: the first
// painted pixel's colour as it is (0 when none is), and whether any pixel is clear.
struct Clearing {
    uint32_t first = 0;
    bool any_clear = false;
};

inline Clearing clearing_of(const unsigned char *data, size_t count) {
    Clearing clearing;
    bool found = false;
    for (size_t n = 0; n < count; ++n) {
        if (data[n * 4 + 3] >= kOpaqueFrom) {
            if (!found) {
                std::memcpy(&clearing.first, data + n * 4, 3);
                found = true;
            }
        } else {
            clearing.any_clear = true;
        }
        if (found && clearing.any_clear) {
            break;
        }
    }
    return clearing;
}

// libsixel 1.10.3 builds its palette at SIXEL_QUALITY_HIGH from every step-th pixel
// and from nothing else of them: the step is the pixels over this, or 6 for a picture
// of fewer pixels.
constexpr size_t kLibsixelSamples = 18383;

// The pixels libsixel's palette choice reads, in a row of their own (`sampled`
// pixels), which libsixel sees as it would see the whole picture: from a picture of at
// least kLibsixelSamples pixels, only those it reads, which are too few for it to skip
// any of them; from a smaller one, all of them, a copy of so few that it costs nothing.
// Under twice kLibsixelSamples pixels, however large the picture. For RGBA, whose
// colours libsixel cannot read where they are. Null when memory ran out.
inline Block libsixel_sample(const RgbaPixels &pixels, size_t count, size_t &sampled) {
    const size_t step = count >= kLibsixelSamples ? count / kLibsixelSamples : 1;
    sampled = (count + step - 1) / step;
    Block sample(static_cast<unsigned char *>(std::malloc(sampled * 3)));
    if (sample) {
        pixels.every(step, count, sample.get());
    }
    return sample;
}

// The painted pixels binned at five bits a channel, as libsixel bins them: each bin's
// count and the sums of its pixels' eight-bit channels, in `Sum`: 32 bits for a picture
// of at most kMostPixels pixels, whose bins then take half the memory and fill faster,
// 64 bits for a larger one.
template <typename Sum>
class Bins {
public:
    static constexpr size_t kCount = size_t{1} << 15;
    // A channel's sum and half the count stay within `Sum`.
    static constexpr uint64_t kMostPixels = ~Sum{0} / 256;

    // False when memory ran out.
    bool allocate() {
        sums_.reset(static_cast<Sum *>(std::calloc(kCount * 4, sizeof(Sum))));
        return static_cast<bool>(sums_);
    }

    // `pixels` pixels (none too) of `colour` (red in its low byte) into their bin: a run
    // of one colour at once. Not inlined: inlined into fill's runs, GCC works out the
    // bin of every pixel of a run, not once for the run.
    __attribute__((noinline)) void add(uint32_t colour, uint64_t pixels) {
        const unsigned r = colour & 255, g = colour >> 8 & 255, b = colour >> 16 & 255;
        Sum *cell = sums_.get() + bin_of(r, g, b) * 4;
        cell[0] += static_cast<Sum>(r * pixels);
        cell[1] += static_cast<Sum>(g * pixels);
        cell[2] += static_cast<Sum>(b * pixels);
        cell[3] += static_cast<Sum>(pixels);
    }

    // The painted ones of `pixels` (RgbPixels or RgbaPixels) from `begin` to `count`
    // into their bins. With `in_runs`, a run of one colour is counted and added at once: far
    // fewer steps where most pixels repeat the one before (a figure's flat areas), but a
    // test that goes either way at random in a photograph, where a pixel at a time is
    // quicker.
    template <typename Pixels>
    void fill(Pixels pixels, size_t begin, size_t count, bool in_runs) {
        if (in_runs) {
            uint32_t last = 0;
            uint64_t run = 0;
            for (size_t n = begin; n < count; ++n) {
                if (pixels.clear(n)) {
                    continue;
                }
                const uint32_t colour = pixels.colour(n);
                if (__builtin_expect(colour == last, 1)) {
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
        Sum *sums = sums_.get();
        for (size_t n = begin; n < count; ++n) {
            if (pixels.clear(n)) {
                continue;
            }
            unsigned r, g, b;
            pixels.channels(n, r, g, b);
            Sum *cell = sums + bin_of(r, g, b) * 4;
            cell[0] += r;
            cell[1] += g;
            cell[2] += b;
            cell[3] += 1;
        }
    }

    // Each of the `colours` entries becomes the mean of the pixels of the bins nearest
    // to it (by their own mean); an entry nearest to none stays as it is. Allocates
    // nothing, so that it can run among libsixel's guarded steps.
    void true_means(unsigned char *palette, int colours) const {
        // The entries sorted by the sum of their channels, so that a search stops once
        // that sum alone puts them farther than the nearest found (the square of its
        // difference is at most three times the squared distance); a palette spreads
        // along the sum more than along any one channel. A search starts from the entry
        // nearest to the bin before, which is nearest to most bins of a run of them too.
        Entry sorted[kPaletteSize];
        for (int entry = 0; entry < colours; ++entry) {
            const unsigned char *colour = palette + entry * 3;
            sorted[entry] =
                Entry{colour[0], colour[1], colour[2], colour[0] + colour[1] + colour[2], entry};
        }
        std::sort(sorted, sorted + colours, [](const Entry &a, const Entry &b) {
            return a.sum != b.sum ? a.sum < b.sum : a.index < b.index;
        });
        uint64_t totals[kPaletteSize][4] = {};
        const Sum *sums = sums_.get();
        int previous = 0;
        for (size_t bin = 0; bin < kCount; ++bin) {
            const Sum *cell = sums + bin * 4;
            if (cell[3] == 0) {
                continue;
            }
            const Sum half = cell[3] / 2;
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
        int sum;
        int index;
    };

    __attribute__((always_inline)) static int distance(const Entry &entry, const int *colour) {
        const int dr = entry.red - colour[0];
        const int dg = entry.green - colour[1];
        const int db = entry.blue - colour[2];
        return dr * dr + dg * dg + db * db;
    }

    // Where in `sorted` the entry nearest to `colour` is (squared distance, the lower
    // index on a tie), searched out from `start` upwards and then downwards while the
    // sum alone puts them no farther than the nearest found.
    static int nearest(const Entry *sorted, int colours, const int *colour, int start) {
        const int sum = colour[0] + colour[1] + colour[2];
        int best = start;
        int best_distance = distance(sorted[start], colour);
        for (const int step : {1, -1}) {
            for (int at = start + step; at >= 0 && at < colours; at += step) {
                const int ds = sorted[at].sum - sum;
                if (ds * step > 0 && ds * ds > 3 * best_distance) {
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

    std::unique_ptr<Sum, FreeDeleter> sums_;
};

// Whether most pixels repeat the one before, from 1024 places spread over the picture:
// whether Bins::fill should take it in runs.
template <typename Pixels>
bool mostly_runs(const Pixels &pixels, size_t count) {
    constexpr size_t kPlaces = 1024;
    if (count < 2) {
        return false;
    }
    size_t repeats = 0;
    for (size_t place = 0; place < kPlaces; ++place) {
        const size_t n = 1 + place * (count - 1) / kPlaces;
        repeats += pixels.raw(n) == pixels.raw(n - 1) ? 1 : 0;
    }
    return repeats * 2 > kPlaces;
}

// Up to 256 colours (red in the low byte) and their indexes, by open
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

// The picture's distinct colours among the painted ones of the first `count` `pixels`,
// in the order they first appear, when there are at most 256 of them: `palette` and
// `table` get them. -1 when there are more; then `stopped` is where the scan stopped,
// and `counts` holds how many pixels before it each colour of `palette` has, for the
// bins to take those at once and the rest from there. No index is kept meanwhile:
// most pictures that are read far have more colours.
template <typename Pixels>
int exact_colours(Pixels pixels, size_t count, unsigned char *palette, ColourTable &table,
                  uint64_t *counts, size_t &stopped) {
    int colours = 0;
    uint32_t last = 0;
    int last_index = -1;
    uint64_t run = 0;
    for (size_t n = 0; n < count; ++n) {
        if (pixels.clear(n)) {
            continue;
        }
        const uint32_t colour = pixels.colour(n);
        // Most pixels of a picture read far repeat the one before.
        if (__builtin_expect(colour == last && last_index >= 0, 1)) {
            ++run;
            continue;
        }
        const int index = table.find_or_add(colour);
        if (last_index >= 0) {
            counts[last_index] += run;
        }
        if (index < 0) {
            stopped = n;
            return -1;
        }
        if (index == colours) {
            for (int channel = 0; channel < 3; ++channel) {
                palette[colours * 3 + channel] =
                    static_cast<unsigned char>(colour >> (channel * 8));
            }
            counts[colours] = 0;
            ++colours;
        }
        last = colour;
        last_index = index;
        run = 1;
    }
    return colours;
}

// Each pixel's index among the colours exact_colours put in `table`; 0 for a clear one.
template <typename Pixels>
void exact_indexes(Pixels pixels, size_t count, ColourTable &table, sixel_index_t *indexes) {
    uint32_t last = 0;
    sixel_index_t last_index = 0;
    bool started = false;
    for (size_t n = 0; n < count; ++n) {
        if (pixels.clear(n)) {
            indexes[n] = 0;
            continue;
        }
        const uint32_t colour = pixels.colour(n);
        if (__builtin_expect(!started || colour != last, 0)) {
            last_index = static_cast<sixel_index_t>(table.find_or_add(colour));
            last = colour;
            started = true;
        }
        indexes[n] = last_index;
    }
}

}  // namespace tavrine
