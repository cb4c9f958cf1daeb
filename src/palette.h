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
#include <memory>

#include "arena.h"

namespace tavrine {

// A pixel whose alpha is below this is left unpainted.
constexpr unsigned kOpaqueFrom = 128;

// The pixels as the palette steps take them: packed RGB, and where some are clear, a
// byte a pixel, 1 for each clear one.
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
    pixels.rgb.reset(static_cast<unsigned char *>(std::malloc(count * 3)));
    if (!pixels.rgb) {
        return false;
    }
    unsigned char *rgb = pixels.rgb.get();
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

// The picture's distinct colours among its painted pixels, in the order they first
// appear, when there are at most 256 of them: `palette` gets them and `indexes` each
// pixel's. -1 when there are more; then neither means anything.
inline int exact_palette(const unsigned char *rgb, const unsigned char *clear, size_t count,
                         unsigned char *palette, sixel_index_t *indexes) {
    // Open addressing over 24-bit colours, a quarter full at most; 0 is an empty slot.
    constexpr uint32_t kSlots = 1024;
    uint32_t keys[kSlots] = {};
    uint8_t values[kSlots];
    int colours = 0;
    uint32_t last_key = 0;
    sixel_index_t last_index = 0;
    for (size_t n = 0; n < count; ++n) {
        if (clear != nullptr && clear[n] != 0) {
            indexes[n] = 0;
            continue;
        }
        const unsigned char *pixel = rgb + n * 3;
        const uint32_t key = (uint32_t{pixel[0]} << 16 | uint32_t{pixel[1]} << 8 | pixel[2]) + 1;
        if (key == last_key) {
            indexes[n] = last_index;
            continue;
        }
        uint32_t slot = (key * 2654435761u) >> 22;
        while (keys[slot] != 0 && keys[slot] != key) {
            slot = (slot + 1) & (kSlots - 1);
        }
        if (keys[slot] == 0) {
            if (colours == static_cast<int>(kPaletteSize)) {
                return -1;
            }
            keys[slot] = key;
            values[slot] = static_cast<uint8_t>(colours);
            std::memcpy(palette + colours * 3, pixel, 3);
            ++colours;
        }
        last_key = key;
        last_index = values[slot];
        indexes[n] = last_index;
    }
    return colours;
}

// The painted pixels binned at five bits a channel, as libsixel bins them: each bin's
// count and the sums of its pixels' eight-bit channels.
class Bins {
public:
    static constexpr size_t kCount = size_t{1} << 15;

    // False when memory ran out.
    bool fill(const unsigned char *rgb, const unsigned char *clear, size_t count) {
        sums_.reset(static_cast<uint64_t *>(std::calloc(kCount * 4, sizeof(uint64_t))));
        if (!sums_) {
            return false;
        }
        uint64_t *sums = sums_.get();
        for (size_t n = 0; n < count; ++n) {
            if (clear != nullptr && clear[n] != 0) {
                continue;
            }
            const unsigned char *pixel = rgb + n * 3;
            uint64_t *bin = sums + bin_of(pixel[0], pixel[1], pixel[2]) * 4;
            bin[0] += pixel[0];
            bin[1] += pixel[1];
            bin[2] += pixel[2];
            bin[3] += 1;
        }
        return true;
    }

    // Each of the `colours` entries becomes the mean of the pixels of the bins nearest
    // to it (by their own mean); an entry nearest to none stays as it is. Allocates
    // nothing, so that it can run among libsixel's guarded steps.
    void true_means(unsigned char *palette, int colours) const {
        // Entries sorted by red, so that a search can stop once red alone is farther
        // than the best found.
        int order[kPaletteSize];
        for (int entry = 0; entry < colours; ++entry) {
            order[entry] = entry;
        }
        std::sort(order, order + colours,
                  [palette](int a, int b) { return palette[a * 3] < palette[b * 3]; });
        int reds[kPaletteSize];
        for (int at = 0; at < colours; ++at) {
            reds[at] = palette[order[at] * 3];
        }
        uint64_t totals[kPaletteSize][4] = {};
        const uint64_t *sums = sums_.get();
        for (size_t bin = 0; bin < kCount; ++bin) {
            const uint64_t *cell = sums + bin * 4;
            if (cell[3] == 0) {
                continue;
            }
            int mean[3];
            for (int channel = 0; channel < 3; ++channel) {
                mean[channel] = static_cast<int>((cell[channel] + cell[3] / 2) / cell[3]);
            }
            const int entry = nearest(palette, order, reds, colours, mean);
            for (int channel = 0; channel < 4; ++channel) {
                totals[entry][channel] += cell[channel];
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
    static size_t bin_of(unsigned r, unsigned g, unsigned b) {
        return (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);
    }

    // The entry nearest to `colour` (squared distance, the lower entry on a tie), out
    // from the one whose red is closest.
    static int nearest(const unsigned char *palette, const int *order, const int *reds, int colours,
                       const int *colour) {
        const int start =
            static_cast<int>(std::lower_bound(reds, reds + colours, colour[0]) - reds);
        int best = -1;
        int best_distance = 1 << 30;
        auto consider = [&](int at) {
            const int entry = order[at];
            const unsigned char *other = palette + entry * 3;
            const int dr = other[0] - colour[0];
            const int dg = other[1] - colour[1];
            const int db = other[2] - colour[2];
            const int distance = dr * dr + dg * dg + db * db;
            if (distance < best_distance || (distance == best_distance && entry < best)) {
                best_distance = distance;
                best = entry;
            }
        };
        int up = start;
        int down = start - 1;
        while (up < colours || down >= 0) {
            if (up < colours) {
                const int dr = reds[up] - colour[0];
                if (dr * dr > best_distance) {
                    up = colours;
                } else {
                    consider(up++);
                }
            }
            if (down >= 0) {
                const int dr = colour[0] - reds[down];
                if (dr * dr > best_distance) {
                    down = -1;
                } else {
                    consider(down--);
                }
            }
        }
        return best;
    }

    std::unique_ptr<uint64_t, FreeDeleter> sums_;
};

}  // namespace tavrine
