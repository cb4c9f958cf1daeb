// Pillow's pixel arithmetic on packed pixels, for tavrine._decode to give the pixels
// Pillow's path gives: alpha composited by Pillow's formula, RGBA premultiplied while
// resized, its `reduce` by whole factors, its separable resampling (LANCZOS, BOX) in
// its own 22-bit fixed point, each pass in bands on up to four threads, and the EXIF
// orientation's transposition. Sizes are checked in 64 bits before any allocation.

#pragma once

#include <Python.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tavrine {

struct FreeDeleter {
    void operator()(void *block) const noexcept { std::free(block); }
};
using Block = std::unique_ptr<uint8_t, FreeDeleter>;

// A picture in memory: packed rows of `channels` bytes a pixel.
struct Pixels {
    uint8_t *data;
    int width, height, channels;
};

// Bytes for width x height x channels, or 0 when they would not fit in memory's
// sizes; checked in 64 bits before anything is allocated.
inline size_t bytes_for(uint64_t width, uint64_t height, uint64_t channels) {
    if (width == 0 || height == 0) {
        return 0;
    }
    const uint64_t most = static_cast<uint64_t>(PY_SSIZE_T_MAX);
    if (width > most / height || width * height > most / channels) {
        return 0;
    }
    return static_cast<size_t>(width * height * channels);
}

// Pillow's MULDIV255 and SHIFTFORDIV255.
inline uint32_t muldiv255(uint32_t a, uint32_t b) {
    const uint32_t t = a * b + 128;
    return ((t >> 8) + t) >> 8;
}

inline uint8_t clip8(int value) {
    return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// Drops an alpha channel that is 255 throughout: the terminal's work would only grow.
// In place; false when some pixel is not opaque.
inline bool drop_opaque_alpha(Pixels &image) {
    const size_t count = static_cast<size_t>(image.width) * image.height;
    for (size_t i = 0; i < count; ++i) {
        if (image.data[i * 4 + 3] != 255) {
            return false;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        std::memmove(image.data + i * 3, image.data + i * 4, 3);
    }
    image.channels = 3;
    return true;
}

// Image.alpha_composite over an opaque background, then RGB: Pillow's formula with
// 7 bits of precision. In place.
inline void composite(Pixels &image, const uint8_t background[3]) {
    const size_t count = static_cast<size_t>(image.width) * image.height;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *in = image.data + i * 4;
        uint8_t *out = image.data + i * 3;
        const uint32_t alpha = in[3];
        if (alpha == 0) {
            out[0] = background[0], out[1] = background[1], out[2] = background[2];
            continue;
        }
        const uint32_t total = alpha * 255 + 255 * (255 - alpha);
        const uint32_t coef1 = alpha * 255 * 255 * (1 << 7) / total;
        const uint32_t coef2 = 255 * (1 << 7) - coef1;
        for (int c = 0; c < 3; ++c) {
            const uint32_t t = in[c] * coef1 + background[c] * coef2 + (0x80 << 7);
            out[c] = static_cast<uint8_t>((((t >> 8) + t) >> 8) >> 7);
        }
    }
    image.channels = 3;
}

// RGBA to Pillow's RGBa, and back.
inline void premultiply(Pixels &image) {
    const size_t count = static_cast<size_t>(image.width) * image.height;
    for (size_t i = 0; i < count; ++i) {
        uint8_t *p = image.data + i * 4;
        for (int c = 0; c < 3; ++c) {
            p[c] = static_cast<uint8_t>(muldiv255(p[c], p[3]));
        }
    }
}

inline void unpremultiply(Pixels &image) {
    const size_t count = static_cast<size_t>(image.width) * image.height;
    for (size_t i = 0; i < count; ++i) {
        uint8_t *p = image.data + i * 4;
        const int alpha = p[3];
        if (alpha == 255 || alpha == 0) {
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            p[c] = clip8(255 * p[c] / alpha);
        }
    }
}

// Image.reduce: the mean of each factor_x x factor_y block, the blocks at the right
// and bottom edges as far as the picture goes.
inline void reduce(const Pixels &in, Pixels &out, int factor_x, int factor_y) {
    const int c = in.channels;
    const size_t stride = static_cast<size_t>(in.width) * c;
    for (int y = 0; y < out.height; ++y) {
        const int top = y * factor_y, bottom = std::min(in.height, top + factor_y);
        for (int x = 0; x < out.width; ++x) {
            const int left = x * factor_x, right = std::min(in.width, left + factor_x);
            const uint32_t count = static_cast<uint32_t>((bottom - top) * (right - left));
            uint32_t sums[4] = {0, 0, 0, 0};
            for (int row = top; row < bottom; ++row) {
                const uint8_t *p = in.data + stride * row + static_cast<size_t>(left) * c;
                for (int column = left; column < right; ++column, p += c) {
                    for (int k = 0; k < c; ++k) {
                        sums[k] += p[k];
                    }
                }
            }
            uint8_t *o = out.data + (static_cast<size_t>(y) * out.width + x) * c;
            for (int k = 0; k < c; ++k) {
                o[k] = static_cast<uint8_t>((sums[k] + count / 2) / count);
            }
        }
    }
}

// Pillow's resampling coefficients for one pass (precompute_coeffs and
// normalize_coeffs_8bpc in its Resample.c): each output sample's span of input
// samples and its weights in 22-bit fixed point.
constexpr int kPrecision = 32 - 8 - 2;

inline double lanczos(double x) {
    auto sinc = [](double v) {
        if (v == 0.0) {
            return 1.0;
        }
        v *= M_PI;
        return std::sin(v) / v;
    };
    return (-3.0 <= x && x < 3.0) ? sinc(x) * sinc(x / 3) : 0.0;
}

inline double box(double x) { return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0; }

struct Coefficients {
    Block bounds;   // int pairs: first input sample, count
    Block weights;  // int32 a sample, `taps` an output sample
    int taps = 0;
    const int *first() const { return reinterpret_cast<const int *>(bounds.get()); }
    const int32_t *weight() const { return reinterpret_cast<const int32_t *>(weights.get()); }
};

inline bool coefficients(int in_size, float span, int out_size, bool use_box, Coefficients &out) {
    const double support_of_filter = use_box ? 0.5 : 3.0;
    const double scale = static_cast<double>(span) / out_size;
    const double filter_scale = scale < 1.0 ? 1.0 : scale;
    const double support = support_of_filter * filter_scale;
    const int taps = static_cast<int>(std::ceil(support)) * 2 + 1;
    out.taps = taps;
    out.bounds.reset(static_cast<uint8_t *>(std::malloc(sizeof(int) * 2 * out_size)));
    double *raw = static_cast<double *>(std::malloc(sizeof(double) * taps));
    out.weights.reset(static_cast<uint8_t *>(
        std::malloc(sizeof(int32_t) * static_cast<size_t>(taps) * out_size)));
    if (!out.bounds || !out.weights || raw == nullptr) {
        std::free(raw);
        return false;
    }
    int *bounds = reinterpret_cast<int *>(out.bounds.get());
    int32_t *weights = reinterpret_cast<int32_t *>(out.weights.get());
    for (int xx = 0; xx < out_size; ++xx) {
        const double center = (xx + 0.5) * scale;
        const double ss = 1.0 / filter_scale;
        int xmin = static_cast<int>(center - support + 0.5);
        if (xmin < 0) {
            xmin = 0;
        }
        int xmax = static_cast<int>(center + support + 0.5);
        if (xmax > in_size) {
            xmax = in_size;
        }
        xmax -= xmin;
        double total = 0.0;
        for (int x = 0; x < xmax; ++x) {
            const double at = (x + xmin - center + 0.5) * ss;
            raw[x] = use_box ? box(at) : lanczos(at);
            total += raw[x];
        }
        int32_t *k = weights + static_cast<size_t>(xx) * taps;
        for (int x = 0; x < taps; ++x) {
            double w = x < xmax ? raw[x] : 0.0;
            if (x < xmax && total != 0.0) {
                w /= total;
            }
            k[x] = static_cast<int32_t>(w < 0 ? -0.5 + w * (1 << kPrecision)
                                              : 0.5 + w * (1 << kPrecision));
        }
        bounds[xx * 2] = xmin;
        bounds[xx * 2 + 1] = xmax;
    }
    std::free(raw);
    return true;
}

inline uint8_t fixed_to_8(int32_t sum) {
    if (sum >= (1 << kPrecision << 8)) {
        return 255;
    }
    if (sum <= 0) {
        return 0;
    }
    return static_cast<uint8_t>(sum >> kPrecision);
}

// Across the rows, for rows [top, bottom): Pillow's ImagingResampleHorizontal_8bpc.
template <int C>
inline void resample_across_rows(const Pixels &in, Pixels &out, const Coefficients &k, int top,
                                 int bottom) {
    const int *bounds = k.first();
    for (int y = top; y < bottom; ++y) {
        const uint8_t *row = in.data + static_cast<size_t>(y) * in.width * C;
        uint8_t *o = out.data + static_cast<size_t>(y) * out.width * C;
        for (int x = 0; x < out.width; ++x, o += C) {
            const int first = bounds[x * 2], count = bounds[x * 2 + 1];
            const int32_t *w = k.weight() + static_cast<size_t>(x) * k.taps;
            int32_t sums[C];
            for (int ch = 0; ch < C; ++ch) {
                sums[ch] = 1 << (kPrecision - 1);
            }
            const uint8_t *p = row + static_cast<size_t>(first) * C;
            for (int i = 0; i < count; ++i, p += C) {
                for (int ch = 0; ch < C; ++ch) {
                    sums[ch] += p[ch] * w[i];
                }
            }
            for (int ch = 0; ch < C; ++ch) {
                o[ch] = fixed_to_8(sums[ch]);
            }
        }
    }
}

inline void resample_across(const Pixels &in, Pixels &out, const Coefficients &k, int top,
                            int bottom) {
    if (in.channels == 4) {
        resample_across_rows<4>(in, out, k, top, bottom);
    } else {
        resample_across_rows<3>(in, out, k, top, bottom);
    }
}

// Down the columns for output rows [top, bottom), a row of sums at a time: the same
// integer sums as Pillow's ImagingResampleVertical_8bpc column by column, read in
// the order memory holds them. False when memory runs out.
inline bool resample_down(const Pixels &in, Pixels &out, const Coefficients &k, int top,
                          int bottom) {
    const size_t stride = static_cast<size_t>(in.width) * in.channels;
    int32_t *sums = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * stride));
    if (sums == nullptr) {
        return false;
    }
    for (int y = top; y < bottom; ++y) {
        const int first = k.first()[y * 2], count = k.first()[y * 2 + 1];
        const int32_t *w = k.weight() + static_cast<size_t>(y) * k.taps;
        for (size_t i = 0; i < stride; ++i) {
            sums[i] = 1 << (kPrecision - 1);
        }
        for (int j = 0; j < count; ++j) {
            const uint8_t *row = in.data + stride * (first + j);
            const int32_t weight = w[j];
            for (size_t i = 0; i < stride; ++i) {
                sums[i] += row[i] * weight;
            }
        }
        uint8_t *o = out.data + stride * y;
        for (size_t i = 0; i < stride; ++i) {
            o[i] = fixed_to_8(sums[i]);
        }
    }
    std::free(sums);
    return true;
}

// A pass shared among threads: rows [0, count) handed out in bands, each band's
// rows computed alone, so that the picture is the same however many threads.
struct Pass {
    const Pixels *in;
    Pixels *out;
    const Coefficients *k;
    bool across;
    int count, band;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
};

inline void *run_pass(void *argument) {
    auto *pass = static_cast<Pass *>(argument);
    while (!pass->failed.load(std::memory_order_relaxed)) {
        const int top = pass->next.fetch_add(pass->band);
        if (top >= pass->count) {
            break;
        }
        const int bottom = std::min(pass->count, top + pass->band);
        if (pass->across) {
            resample_across(*pass->in, *pass->out, *pass->k, top, bottom);
        } else if (!resample_down(*pass->in, *pass->out, *pass->k, top, bottom)) {
            pass->failed.store(true);
        }
    }
    return nullptr;
}

// As tavrine/_pictures/resize.py shares Pillow's passes: up to four threads for a
// pass reading at least this many pixels, each taking bands of about as many.
constexpr int kThreads = 4;
constexpr int64_t kBandedPixels = 1 << 18;

inline int cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return std::max(1, CPU_COUNT(&set));
}

// Runs one pass over `count` rows; a thread that cannot be started leaves its share to
// the others. False when memory runs out.
inline bool shared_pass(const Pixels &in, Pixels &out, const Coefficients &k, bool across) {
    Pass pass;
    pass.in = &in;
    pass.out = &out;
    pass.k = &k;
    pass.across = across;
    pass.count = out.height;
    const int64_t read = static_cast<int64_t>(in.width) * in.height;
    int threads = read >= kBandedPixels ? std::min({kThreads, cores(), pass.count}) : 1;
    const int64_t row_pixels = across ? in.width : static_cast<int64_t>(in.width) * k.taps;
    pass.band =
        static_cast<int>(std::max<int64_t>(1, kBandedPixels / std::max<int64_t>(1, row_pixels)));
    pthread_t helpers[kThreads];
    int started = 0;
    for (; started < threads - 1; ++started) {
        if (pthread_create(&helpers[started], nullptr, run_pass, &pass) != 0) {
            break;
        }
    }
    run_pass(&pass);
    for (int i = 0; i < started; ++i) {
        pthread_join(helpers[i], nullptr);
    }
    return !pass.failed.load();
}

// The EXIF orientation's transposition, stored pixels to upright ones, as Pillow's
// Transpose members for it (PILPicture's ORIENTATIONS).
inline void transpose(const Pixels &in, Pixels &out, int orientation) {
    const int c = in.channels, w = in.width, h = in.height;
    for (int y = 0; y < out.height; ++y) {
        uint8_t *o = out.data + static_cast<size_t>(y) * out.width * c;
        for (int x = 0; x < out.width; ++x, o += c) {
            int sx = x, sy = y;
            switch (orientation) {
                case 2:
                    sx = w - 1 - x;
                    break;
                case 3:
                    sx = w - 1 - x, sy = h - 1 - y;
                    break;
                case 4:
                    sy = h - 1 - y;
                    break;
                case 5:
                    sx = y, sy = x;
                    break;
                case 6:
                    sx = y, sy = h - 1 - x;
                    break;
                case 7:
                    sx = w - 1 - y, sy = h - 1 - x;
                    break;
                case 8:
                    sx = w - 1 - y, sy = x;
                    break;
                default:
                    break;
            }
            std::memcpy(o, in.data + (static_cast<size_t>(sy) * w + sx) * c, c);
        }
    }
}

}  // namespace tavrine
