// tavrine._cells: a picture as text cells, each cell one symbol in two colours.
//
// The picture comes at two pixels across and six down a cell, the finest grid on
// which every symbol drawn here is whole: the half blocks split it at a row of
// three, the quadrants into two by three, the sextants into two by two. For each
// cell the chooser takes, among the symbols allowed, the split of its twelve
// pixels into two sets, and the sets' mean colours, that leave the least squared
// error: the two colours of a split are best at their sets' means, and the error
// is then the cell's total square less each set's |sum|^2 / count, so only that
// term is compared. A uniform cell is a space (or a full block).
//
// Every symbol's complement is in its class, so each split is tried once and drawn
// in whichever orientation changes fewer of the colours already set: the stream
// keeps each colour from cell to cell and sets only what changes.
//
// No C++ exception is thrown: as in the other modules, a failed allocation is a
// MemoryError set on the way out.

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nb = nanobind;

namespace {

constexpr int kAcross = 2;  // pixels a cell, across and down
constexpr int kDown = 6;
constexpr int kPixels = kAcross * kDown;
constexpr uint32_t kAll = (1u << kPixels) - 1;

// The classes of symbols, as --symbols names them.
enum Class : int {
    kSpace = 1,
    kSolid = 2,
    kVerticalHalves = 4,    // upper and lower half blocks
    kHorizontalHalves = 8,  // left and right half blocks
    kQuadrants = 16,        // U+2596..U+259F
    kSextants = 32,         // U+1FB00..U+1FB3B, with the left and right halves
    kClasses = 63,
};

// The pixel at row r, column c of a cell is bit r * 2 + c of a mask.
constexpr uint32_t pixels_in(int top, int bottom, int column) {
    uint32_t mask = 0;
    for (int row = top; row < bottom; ++row) {
        mask |= 1u << (row * kAcross + column);
    }
    return mask;
}

struct Symbol {
    uint32_t mask;  // the pixels in its foreground colour
    uint32_t code;  // its code point
    int classes;
};

// Built once: the space and the full block, the halves, the quadrants, the sextants.
struct Symbols {
    Symbol all[2 + 4 + 10 + 60];
    int count = 0;

    Symbols() {
        add(0, 0x20, kSpace);
        add(kAll, 0x2588, kSolid);
        const uint32_t left = pixels_in(0, kDown, 0), right = pixels_in(0, kDown, 1);
        add(pixels_in(0, 3, 0) | pixels_in(0, 3, 1), 0x2580, kVerticalHalves);
        add(pixels_in(3, 6, 0) | pixels_in(3, 6, 1), 0x2584, kVerticalHalves);
        add(left, 0x258C, kHorizontalHalves | kSextants);
        add(right, 0x2590, kHorizontalHalves | kSextants);
        const uint32_t upper_left = pixels_in(0, 3, 0), upper_right = pixels_in(0, 3, 1);
        const uint32_t lower_left = pixels_in(3, 6, 0), lower_right = pixels_in(3, 6, 1);
        // U+2596..U+259F in code point order.
        const uint32_t quadrants[10] = {
            lower_left,
            lower_right,
            upper_left,
            upper_left | lower_left | lower_right,
            upper_left | lower_right,
            upper_left | upper_right | lower_left,
            upper_left | upper_right | lower_right,
            upper_right,
            upper_right | lower_left,
            upper_right | lower_left | lower_right,
        };
        for (int index = 0; index < 10; ++index) {
            add(quadrants[index], 0x2596 + index, kQuadrants);
        }
        // Sextant n of 1..6 is row (n - 1) / 2, column (n - 1) % 2 of a 2 x 3 grid;
        // U+1FB00 onwards are the patterns 1..62 by their bits, less the two halves.
        uint32_t code = 0x1FB00;
        for (int pattern = 1; pattern < 63; ++pattern) {
            uint32_t mask = 0;
            for (int sextant = 0; sextant < 6; ++sextant) {
                if (pattern & (1 << sextant)) {
                    const int top = sextant / 2 * 2;
                    mask |= pixels_in(top, top + 2, sextant % 2);
                }
            }
            if (mask != left && mask != right) {
                add(mask, code++, kSextants);
            }
        }
    }

    void add(uint32_t mask, uint32_t code, int classes) { all[count++] = {mask, code, classes}; }
};

const Symbols &symbols() {
    static const Symbols table;
    return table;
}

// The pixels of the units a split is made of: the quadrants' (three rows of a
// column each) and the sextants' (two rows of a column each).
constexpr int kQuadrantUnits = 4, kSextantUnits = 6;

uint32_t quadrant_unit(int unit) { return pixels_in(unit / 2 * 3, unit / 2 * 3 + 3, unit % 2); }
uint32_t sextant_unit(int unit) { return pixels_in(unit / 2 * 2, unit / 2 * 2 + 2, unit % 2); }

// The same pixels as a set of units of one kind, or -1 when they are not whole units.
int as_units(uint32_t mask, int units, uint32_t (*unit_pixels)(int)) {
    int set = 0;
    uint32_t covered = 0;
    for (int unit = 0; unit < units; ++unit) {
        if ((mask & unit_pixels(unit)) == unit_pixels(unit)) {
            set |= 1 << unit;
            covered |= unit_pixels(unit);
        }
    }
    return covered == mask ? set : -1;
}

// The splits a set of classes allows, each symbol's complement left out, and the
// symbol that draws each mask of pixels in the foreground colour. A split is a set
// of sextant units (0..63), or of quadrant units (64 onwards).
struct Splits {
    static constexpr int kMostSplits = 76;
    static constexpr int kSets = (1 << kSextantUnits) + (1 << kQuadrantUnits);
    uint32_t mask[kMostSplits];
    int set[kMostSplits];
    float inverse_inside[kMostSplits];   // 1 / pixels in the mask
    float inverse_outside[kMostSplits];  // 1 / pixels out of it
    int count = 0;
    bool needs_sextants = false, needs_quadrants = false;
    int16_t symbol_of[kAll + 1];                 // an index into the symbols, -1 for none allowed
    const Symbol *uniform = nullptr;             // what draws a cell of one colour, as foreground
    const Symbol *uniform_background = nullptr;  // or as background

    explicit Splits(int classes) {
        const Symbols &table = symbols();
        for (int16_t &index : symbol_of) {
            index = -1;
        }
        for (int index = 0; index < table.count; ++index) {
            const Symbol &symbol = table.all[index];
            if (!(symbol.classes & classes)) {
                continue;
            }
            symbol_of[symbol.mask] = static_cast<int16_t>(index);
            if (symbol.mask == 0 || symbol.mask == kAll || symbol_of[~symbol.mask & kAll] >= 0) {
                continue;
            }
            const int inside = __builtin_popcount(symbol.mask);
            mask[count] = symbol.mask;
            set[count] = as_units(symbol.mask, kSextantUnits, sextant_unit);
            needs_sextants = needs_sextants || set[count] >= 0;
            if (set[count] < 0) {
                set[count] =
                    (1 << kSextantUnits) + as_units(symbol.mask, kQuadrantUnits, quadrant_unit);
                needs_quadrants = true;
            }
            inverse_inside[count] = 1.0f / inside;
            inverse_outside[count] = 1.0f / (kPixels - inside);
            ++count;
        }
        uniform = symbol(kAll);
        uniform_background = symbol(0);
        if (uniform == nullptr && uniform_background == nullptr && count > 0) {
            // No space nor full block allowed: a cell of one colour is any symbol
            // allowed, both its colours the same.
            uniform = symbol(mask[0]);
        }
    }

    const Symbol *symbol(uint32_t mask) const {
        return symbol_of[mask] < 0 ? nullptr : &symbols().all[symbol_of[mask]];
    }
};

struct Colour {
    uint8_t red, green, blue;
    bool operator==(const Colour &other) const {
        return red == other.red && green == other.green && blue == other.blue;
    }
};

// One cell as drawn: its symbol, its foreground colour and its background.
struct Cell {
    const Symbol *symbol;
    Colour foreground, background;
};

// The best split of the cell whose top left pixel is (x, y), and its two colours.
// Pixels past the picture's right or bottom edge repeat its last column or row.
struct Choice {
    uint32_t mask;
    Colour inside, outside;
};

// A colour's three sums, in floats: sums of at most twelve bytes are whole numbers
// a float holds exactly.
struct Sums {
    float red = 0, green = 0, blue = 0;
    Sums operator+(const Sums &other) const {
        return {red + other.red, green + other.green, blue + other.blue};
    }
    Sums operator-(const Sums &other) const {
        return {red - other.red, green - other.green, blue - other.blue};
    }
    float square() const { return red * red + green * green + blue * blue; }
};

Choice choose_cell(const uint8_t *pixels, int width, int height, int x, int y,
                   const Splits &splits) {
    Sums values[kPixels];
    Sums total;
    for (int row = 0; row < kDown; ++row) {
        const int at_y = y + row < height ? y + row : height - 1;
        for (int column = 0; column < kAcross; ++column) {
            const int at_x = x + column < width ? x + column : width - 1;
            const uint8_t *pixel = pixels + (static_cast<size_t>(at_y) * width + at_x) * 3;
            const Sums value{static_cast<float>(pixel[0]), static_cast<float>(pixel[1]),
                             static_cast<float>(pixel[2])};
            values[row * kAcross + column] = value;
            total = total + value;
        }
    }
    // Every set of units' sums, channel by channel: the sets with unit k are those
    // without it, plus it, so that no sum waits on one just made. The sextants' sets
    // first, then the quadrants'.
    float red[Splits::kSets], green[Splits::kSets], blue[Splits::kSets];
    auto add_unit = [&](int first, int unit, const Sums &sum) {
        for (int set = first; set < first + (1 << unit); ++set) {
            red[set + (1 << unit)] = red[set] + sum.red;
            green[set + (1 << unit)] = green[set] + sum.green;
            blue[set + (1 << unit)] = blue[set] + sum.blue;
        }
    };
    if (splits.needs_sextants) {
        red[0] = green[0] = blue[0] = 0;
        for (int unit = 0; unit < kSextantUnits; ++unit) {
            const int top = unit / 2 * 2 * kAcross + unit % 2;
            add_unit(0, unit, values[top] + values[top + kAcross]);
        }
    }
    if (splits.needs_quadrants) {
        constexpr int first = 1 << kSextantUnits;
        red[first] = green[first] = blue[first] = 0;
        for (int unit = 0; unit < kQuadrantUnits; ++unit) {
            const int top = unit / 2 * 3 * kAcross + unit % 2;
            add_unit(first, unit, values[top] + values[top + kAcross] + values[top + 2 * kAcross]);
        }
    }
    // Each split's gain first, then the best: no step waits on the one before.
    float gains[Splits::kMostSplits];
    for (int index = 0; index < splits.count; ++index) {
        const int set = splits.set[index];
        const Sums inside{red[set], green[set], blue[set]};
        gains[index] = inside.square() * splits.inverse_inside[index] +
                       (total - inside).square() * splits.inverse_outside[index];
    }
    // The uniform cell's gain, |total|^2 / 12, is what a split must beat, by more
    // than rounding: a cell of one colour stays uniform.
    float best_gain = total.square() / kPixels * (1 + 1e-6f);
    int best_split = -1;
    for (int index = 0; index < splits.count; ++index) {
        if (gains[index] > best_gain) {
            best_gain = gains[index];
            best_split = index;
        }
    }
    auto mean = [](const Sums &sums, int count) {
        auto channel = [count](float value) {
            return static_cast<uint8_t>((2 * static_cast<int>(value) + count) / (2 * count));
        };
        return Colour{channel(sums.red), channel(sums.green), channel(sums.blue)};
    };
    if (best_split < 0) {
        const Colour whole = mean(total, kPixels);
        return {kAll, whole, whole};
    }
    const uint32_t mask = splits.mask[best_split];
    const int set = splits.set[best_split];
    const Sums inside{red[set], green[set], blue[set]};
    const int count = __builtin_popcount(mask);
    return {mask, mean(inside, count), mean(total - inside, kPixels - count)};
}

// The xterm 256-colour palette's cube (six levels a channel, from entry 16) and its
// 24 greys (8 to 238, from entry 232); the first 16 are left out, as every terminal
// has its own.
constexpr int kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

int nearest_level(int value) {
    int best = 0;
    for (int level = 1; level < 6; ++level) {
        if (std::abs(kCubeLevels[level] - value) < std::abs(kCubeLevels[best] - value)) {
            best = level;
        }
    }
    return best;
}

int square_distance(int red, int green, int blue, int r, int g, int b) {
    return (red - r) * (red - r) + (green - g) * (green - g) + (blue - b) * (blue - b);
}

int palette_index(Colour colour) {
    const int red = colour.red, green = colour.green, blue = colour.blue;
    const int r = nearest_level(red), g = nearest_level(green), b = nearest_level(blue);
    const int cube =
        square_distance(red, green, blue, kCubeLevels[r], kCubeLevels[g], kCubeLevels[b]);
    int grey_index = ((red + green + blue) / 3 - 3) / 10;
    grey_index = grey_index < 0 ? 0 : (grey_index > 23 ? 23 : grey_index);
    const int grey = 8 + 10 * grey_index;
    if (square_distance(red, green, blue, grey, grey, grey) < cube) {
        return 232 + grey_index;
    }
    return 16 + 36 * r + 6 * g + b;
}

// A colour as the terminal will show it: itself in 24-bit colour, else its palette
// entry's, so that two colours that map to one entry count as one.
struct Shown {
    Colour colour;
    int index;  // the palette entry, or -1 in 24-bit colour
    bool operator==(const Shown &other) const {
        return index < 0 ? colour == other.colour : index == other.index;
    }
};

Shown shown(Colour colour, bool truecolor) {
    return {colour, truecolor ? -1 : palette_index(colour)};
}

// The cell drawn from a choice, in the orientation that sets fewer colours given the
// ones set now (`foreground`, `background`, each null when unset).
struct Drawn {
    const Symbol *symbol;
    Shown foreground, background;
    bool needs_foreground, needs_background;
};

Drawn orient(const Choice &choice, const Splits &splits, bool truecolor, const Shown *foreground,
             const Shown *background) {
    const Shown inside = shown(choice.inside, truecolor);
    const Shown outside = shown(choice.outside, truecolor);
    auto differs = [](const Shown *now, const Shown &wanted) {
        return now == nullptr || !(*now == wanted);
    };
    if (choice.mask == kAll || inside == outside) {
        // One colour: a space in the background colour, a full block in the
        // foreground one, whichever is set already.
        const bool space = splits.uniform_background != nullptr &&
                           (splits.uniform == nullptr || !differs(background, inside) ||
                            differs(foreground, inside));
        if (space) {
            return {splits.uniform_background, inside, inside, false, true};
        }
        const bool both = splits.uniform->mask != kAll;
        return {splits.uniform, inside, inside, true, both};
    }
    const Symbol *straight = splits.symbol(choice.mask);
    const Symbol *inverted = splits.symbol(~choice.mask & kAll);
    const int straight_cost = differs(foreground, inside) + differs(background, outside);
    const int inverted_cost = differs(foreground, outside) + differs(background, inside);
    if (straight != nullptr && (inverted == nullptr || straight_cost <= inverted_cost)) {
        return {straight, inside, outside, true, true};
    }
    return {inverted, outside, inside, true, true};
}

// Pixels checked as a picture of `width` x `height`: three bytes each, at least.
bool check_pixels(const nb::bytes &pixels, int width, int height) {
    if (width < 1 || height < 1) {
        PyErr_Format(PyExc_ValueError, "width and height must be 1 or more, not %d x %d", width,
                     height);
        return false;
    }
    if (pixels.size() / 3 / static_cast<size_t>(width) < static_cast<size_t>(height)) {
        PyErr_Format(PyExc_ValueError, "%zu bytes are fewer than %d x %d pixels need",
                     pixels.size(), width, height);
        return false;
    }
    return true;
}

bool check_classes(int classes) {
    if (classes < 1 || classes > kClasses) {
        PyErr_Format(PyExc_ValueError, "symbols must be a set of classes, 1 to %d, not %d",
                     kClasses, classes);
        return false;
    }
    return true;
}

char *put_utf8(char *out, uint32_t code) {
    if (code < 0x80) {
        *out++ = static_cast<char>(code);
    } else if (code < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (code >> 12));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (code >> 18));
        *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

char *put_number(char *out, int value) {
    if (value >= 100) {
        *out++ = static_cast<char>('0' + value / 100);
    }
    if (value >= 10) {
        *out++ = static_cast<char>('0' + value / 10 % 10);
    }
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

// "38;2;r;g;b" or "38;5;n", after `layer` 3 (foreground) or 4 (background).
char *put_colour(char *out, char layer, const Shown &colour) {
    *out++ = layer;
    *out++ = '8';
    *out++ = ';';
    if (colour.index >= 0) {
        *out++ = '5';
        *out++ = ';';
        return put_number(out, colour.index);
    }
    *out++ = '2';
    for (const uint8_t channel : {colour.colour.red, colour.colour.green, colour.colour.blue}) {
        *out++ = ';';
        out = put_number(out, channel);
    }
    return out;
}

constexpr char kReset[] = "\x1b[0m";
// The most one cell takes: both colours in 24-bit colour and a four-byte symbol.
constexpr size_t kMostPerCell = sizeof "\x1b[38;2;255;255;255;48;2;255;255;255m" - 1 + 4;

struct Grid {
    int columns, rows;
};

Grid cells_of(int width, int height) {
    return {(width + kAcross - 1) / kAcross, (height + kDown - 1) / kDown};
}

nb::bytes draw(nb::bytes pixel_data, int width, int height, int classes, bool truecolor,
               nb::bytes between) {
    if (!check_pixels(pixel_data, width, height) || !check_classes(classes)) {
        return nb::bytes();
    }
    const Grid grid = cells_of(width, height);
    const size_t line_most =
        static_cast<size_t>(grid.columns) * kMostPerCell + (sizeof kReset - 1) + between.size();
    if (line_most / kMostPerCell < static_cast<size_t>(grid.columns) ||
        SIZE_MAX / line_most < static_cast<size_t>(grid.rows)) {
        PyErr_SetString(PyExc_MemoryError, "too many cells for one stream");
        return nb::bytes();
    }
    char *buffer = static_cast<char *>(std::malloc(line_most * grid.rows));
    if (buffer == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "out of memory for the cells' stream");
        return nb::bytes();
    }
    const auto *pixels = static_cast<const uint8_t *>(pixel_data.data());
    const char *separator = static_cast<const char *>(between.data());
    const size_t separator_size = between.size();
    char *out = buffer;
    {
        nb::gil_scoped_release unlocked;
        const Splits splits(classes);
        for (int row = 0; row < grid.rows; ++row) {
            if (row > 0) {
                std::memcpy(out, separator, separator_size);
                out += separator_size;
            }
            // Each line starts from the terminal's own colours and ends back at them,
            // so that nothing spills past the picture.
            Shown foreground{}, background{};
            bool has_foreground = false, has_background = false;
            for (int column = 0; column < grid.columns; ++column) {
                const Choice choice =
                    choose_cell(pixels, width, height, column * kAcross, row * kDown, splits);
                const Drawn cell =
                    orient(choice, splits, truecolor, has_foreground ? &foreground : nullptr,
                           has_background ? &background : nullptr);
                const bool set_foreground =
                    cell.needs_foreground && !(has_foreground && foreground == cell.foreground);
                const bool set_background =
                    cell.needs_background && !(has_background && background == cell.background);
                if (set_foreground || set_background) {
                    *out++ = '\x1b';
                    *out++ = '[';
                    if (set_foreground) {
                        out = put_colour(out, '3', cell.foreground);
                        foreground = cell.foreground;
                        has_foreground = true;
                    }
                    if (set_background) {
                        if (set_foreground) {
                            *out++ = ';';
                        }
                        out = put_colour(out, '4', cell.background);
                        background = cell.background;
                        has_background = true;
                    }
                    *out++ = 'm';
                }
                out = put_utf8(out, cell.symbol->code);
            }
            std::memcpy(out, kReset, sizeof kReset - 1);
            out += sizeof kReset - 1;
        }
    }
    PyObject *stream = PyBytes_FromStringAndSize(buffer, out - buffer);
    std::free(buffer);
    if (stream == nullptr) {
        return nb::bytes();
    }
    return nb::steal<nb::bytes>(stream);
}

// The cells for a caller that draws them itself (Rich): the symbols as one string,
// row after row, and each cell's foreground and background colours, six bytes.
nb::object choose(nb::bytes pixel_data, int width, int height, int classes) {
    if (!check_pixels(pixel_data, width, height) || !check_classes(classes)) {
        return nb::object();
    }
    const Grid grid = cells_of(width, height);
    const size_t count = static_cast<size_t>(grid.columns) * static_cast<size_t>(grid.rows);
    char *text = static_cast<char *>(std::malloc(count * 4));
    uint8_t *colours = static_cast<uint8_t *>(std::malloc(count * 6));
    if (text == nullptr || colours == nullptr) {
        std::free(text);
        std::free(colours);
        PyErr_SetString(PyExc_MemoryError, "out of memory for the cells");
        return nb::object();
    }
    const auto *pixels = static_cast<const uint8_t *>(pixel_data.data());
    char *out = text;
    {
        nb::gil_scoped_release unlocked;
        const Splits splits(classes);
        uint8_t *colour = colours;
        for (int row = 0; row < grid.rows; ++row) {
            Shown foreground{}, background{};
            bool has_colours = false;
            for (int column = 0; column < grid.columns; ++column) {
                const Choice choice =
                    choose_cell(pixels, width, height, column * kAcross, row * kDown, splits);
                const Drawn cell = orient(choice, splits, true, has_colours ? &foreground : nullptr,
                                          has_colours ? &background : nullptr);
                foreground = cell.foreground;
                background = cell.background;
                has_colours = true;
                out = put_utf8(out, cell.symbol->code);
                for (const Colour &each : {cell.foreground.colour, cell.background.colour}) {
                    *colour++ = each.red;
                    *colour++ = each.green;
                    *colour++ = each.blue;
                }
            }
        }
    }
    PyObject *symbols_text = PyUnicode_FromStringAndSize(text, out - text);
    PyObject *colour_bytes =
        PyBytes_FromStringAndSize(reinterpret_cast<const char *>(colours), count * 6);
    std::free(text);
    std::free(colours);
    PyObject *pair = nullptr;
    if (symbols_text != nullptr && colour_bytes != nullptr) {
        pair = PyTuple_Pack(2, symbols_text, colour_bytes);
    }
    Py_XDECREF(symbols_text);
    Py_XDECREF(colour_bytes);
    if (pair == nullptr) {
        return nb::object();
    }
    return nb::steal(pair);
}

int palette_entry(int red, int green, int blue) {
    for (const int channel : {red, green, blue}) {
        if (channel < 0 || channel > 255) {
            PyErr_Format(PyExc_ValueError, "a colour's channels are 0 to 255, not %d", channel);
            return -1;
        }
    }
    return palette_index(
        {static_cast<uint8_t>(red), static_cast<uint8_t>(green), static_cast<uint8_t>(blue)});
}

}  // namespace

NB_MODULE(_cells, m) {
    m.def("draw", &draw, nb::arg("pixel_data"), nb::arg("width"), nb::arg("height"),
          nb::arg("symbols"), nb::arg("truecolor"), nb::arg("between"),
          "The text that draws packed RGB pixels, two across and six down a cell, as cells "
          "of the symbols allowed ('symbols', a set of the class bits): each line in SGR "
          "colours, 24-bit with 'truecolor', else the 256-colour palette's, ending in a "
          "reset, 'between' between lines.");
    m.def("choose", &choose, nb::arg("pixel_data"), nb::arg("width"), nb::arg("height"),
          nb::arg("symbols"),
          "The cells for packed RGB pixels, two across and six down a cell: the symbols, "
          "row after row, and each cell's foreground and background colours, six bytes.");
    m.def("palette_index", &palette_entry, nb::arg("red"), nb::arg("green"), nb::arg("blue"),
          "The 256-colour palette's entry nearest a colour, among its cube and greys.");
    m.attr("SPACE") = static_cast<int>(kSpace);
    m.attr("SOLID") = static_cast<int>(kSolid);
    m.attr("VERTICAL_HALVES") = static_cast<int>(kVerticalHalves);
    m.attr("HORIZONTAL_HALVES") = static_cast<int>(kHorizontalHalves);
    m.attr("QUADRANTS") = static_cast<int>(kQuadrants);
    m.attr("SEXTANTS") = static_cast<int>(kSextants);
    m.attr("ACROSS") = kAcross;
    m.attr("DOWN") = kDown;
}
