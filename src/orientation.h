// EXIF orientation as Pillow's getexif reads it: tag 0x0112 of a TIFF structure (a
// JPEG's APP1 Exif segment, a PNG's eXIf chunk), or XMP's tiff:Orientation.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavrine {

inline uint32_t read_number(const uint8_t *at, int size, bool big_endian) {
    uint32_t value = 0;
    for (int i = 0; i < size; ++i) {
        const int shift = big_endian ? 8 * (size - 1 - i) : 8 * i;
        value |= static_cast<uint32_t>(at[i]) << shift;
    }
    return value;
}

// Tag 0x0112 of the first directory of a TIFF structure (EXIF's), 0 when absent.
inline int exif_orientation(const uint8_t *tiff, size_t size) {
    if (size >= 6 && std::memcmp(tiff, "Exif\0\0", 6) == 0) {
        tiff += 6;
        size -= 6;
    }
    if (size < 8) {
        return 0;
    }
    bool big_endian;
    if (std::memcmp(tiff, "MM\0*", 4) == 0) {
        big_endian = true;
    } else if (std::memcmp(tiff, "II*\0", 4) == 0) {
        big_endian = false;
    } else {
        return 0;
    }
    const uint64_t directory = read_number(tiff + 4, 4, big_endian);
    if (directory + 2 > size) {
        return 0;
    }
    const uint32_t entries = read_number(tiff + directory, 2, big_endian);
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t entry = directory + 2 + 12 * i;
        if (entry + 12 > size) {
            return 0;
        }
        if (read_number(tiff + entry, 2, big_endian) != 0x0112) {
            continue;
        }
        const uint32_t type = read_number(tiff + entry + 2, 2, big_endian);
        if (type == 3) {  // SHORT
            return static_cast<int>(read_number(tiff + entry + 8, 2, big_endian));
        }
        if (type == 4) {  // LONG
            const uint32_t value = read_number(tiff + entry + 8, 4, big_endian);
            return value <= 8 ? static_cast<int>(value) : 0;
        }
        return 0;
    }
    return 0;
}

// XMP's tiff:Orientation, which Pillow takes when EXIF names none: 0 when absent.
inline int xmp_orientation(const uint8_t *xmp, size_t size) {
    static const char kName[] = "tiff:Orientation";
    const size_t name = sizeof kName - 1;
    for (size_t at = 0; at + name <= size; ++at) {
        if (std::memcmp(xmp + at, kName, name) != 0) {
            continue;
        }
        const size_t after = at + name;
        if (after + 1 < size && xmp[after] == '>' && xmp[after + 1] >= '0' &&
            xmp[after + 1] <= '9') {
            return xmp[after + 1] - '0';
        }
        if (after + 2 < size && xmp[after] == '=' && xmp[after + 1] == '"' &&
            xmp[after + 2] >= '0' && xmp[after + 2] <= '9') {
            return xmp[after + 2] - '0';
        }
    }
    return 0;
}

}  // namespace tavrine
