// What both compiled modules need around libsixel: guards for its objects, an
// allocator that survives libsixel's handling of a failed allocation, the size
// checks its 32-bit arithmetic needs, and a way to raise Python exceptions that
// never throws a C++ exception.
#pragma once

#include <nanobind/nanobind.h>
#include <sixel.h>

#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tavrine {

namespace nb = nanobind;

// libsixel's largest palette; the encoder's per-band map holds one byte per
// palette entry and column, sized in int.
constexpr uint64_t kPaletteSize = 256;

struct FreeDeleter {
    void operator()(void *block) const noexcept { std::free(block); }
};

struct DitherUnref {
    void operator()(sixel_dither_t *dither) const noexcept { sixel_dither_unref(dither); }
};

struct OutputUnref {
    void operator()(sixel_output_t *output) const noexcept { sixel_output_unref(output); }
};

struct AllocatorUnref {
    void operator()(sixel_allocator_t *allocator) const noexcept {
        sixel_allocator_unref(allocator);
    }
};

using Block = std::unique_ptr<unsigned char, FreeDeleter>;
using DitherRef = std::unique_ptr<sixel_dither_t, DitherUnref>;
using OutputRef = std::unique_ptr<sixel_output_t, OutputUnref>;
using AllocatorRef = std::unique_ptr<sixel_allocator_t, AllocatorUnref>;

// Failures reach Python as a set exception and a null result, which nanobind
// passes on as that exception. No C++ exception is thrown on the way: the first
// throw on a thread makes libstdc++ allocate that thread's exception state, and
// when that allocation fails too, as it does when memory has run out, glibc ends
// the process instead of reporting it.
//
// pending_error() is that null result, for an exception already set.
inline nb::bytes pending_error() { return nb::bytes(); }

inline nb::bytes raise_error(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    return pending_error();
}

inline nb::bytes raise_memory_error(const char *what) {
    return raise_error(PyExc_MemoryError, what);
}

// A new bytes object holding `size` bytes from `data`, or MemoryError.
inline nb::bytes bytes_or_memory_error(const void *data, size_t size) {
    PyObject *result =
        PyBytes_FromStringAndSize(static_cast<const char *>(data), static_cast<Py_ssize_t>(size));
    if (result == nullptr) {
        // Python's own MemoryError for a failed bytes object says nothing.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            PyErr_Clear();
            return raise_memory_error("out of memory for the result");
        }
        return pending_error();
    }
    return nb::steal<nb::bytes>(result);
}

// Sets ValueError and returns false for the sizes whose arithmetic inside
// libsixel would overflow its 32-bit int (the image's byte count and the
// encoder's palette-by-width band map) and for too few bytes of pixels; checked
// before anything is read or allocated. Both sizes are at least 1 and at most
// INT_MAX, so the products fit in unsigned 64 bits.
inline bool check_image_size(uint64_t width, uint64_t height, size_t available) {
    char message[200];
    const uint64_t needed = width * height * 3;
    if (needed > INT_MAX || width * kPaletteSize > INT_MAX) {
        std::snprintf(message, sizeof message,
                      "image too large: %llu x %llu pixels; libsixel takes at most %d bytes of "
                      "pixels and a width of at most %llu",
                      static_cast<unsigned long long>(width),
                      static_cast<unsigned long long>(height), INT_MAX,
                      static_cast<unsigned long long>(INT_MAX / kPaletteSize));
        raise_error(PyExc_ValueError, message);
        return false;
    }
    if (needed > available) {
        std::snprintf(message, sizeof message,
                      "pixel_data too short: %llu x %llu pixels need %llu bytes, %zu given",
                      static_cast<unsigned long long>(width),
                      static_cast<unsigned long long>(height),
                      static_cast<unsigned long long>(needed), available);
        raise_error(PyExc_ValueError, message);
        return false;
    }
    return true;
}

// libsixel's allocator hook sees every block libsixel takes during a call, but
// libsixel itself cannot be trusted with a failed allocation: in several places it
// dereferences the null pointer, uses an uninitialised table or reports a memory
// failure as some other error. So an allocation that fails never returns to
// libsixel. The arena keeps the address of every block libsixel holds and leaves
// the libsixel call with longjmp, as libjpeg's and libpng's error exits do; the
// caller then frees every block left and must not touch the half-built libsixel
// objects, whose memory went with them.
//
// The addresses live in an open-addressing set, with linear probing and deletion
// by backward shift, in place for a small call's few dozen blocks. The blocks
// themselves stay exactly as libsixel asked for them: a header in front of each
// would cost the encoder's band nodes a larger size class, and photographs about
// a tenth more time.
class Arena {
public:
    Arena() noexcept { current_ = this; }
    ~Arena() {
        // After a whole call libsixel has released everything, and nothing is left.
        for (size_t slot = 0; count_ != 0 && slot <= mask_; ++slot) {
            if (slots_[slot] != nullptr) {
                std::free(slots_[slot]);
                --count_;
            }
        }
        if (slots_ != inline_slots_) {
            std::free(slots_);
        }
        current_ = nullptr;
    }
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    // Runs `step` with the arena armed and returns false if an allocation inside
    // it failed. setjmp has this frame to itself, and `step` must hold nothing
    // with a destructor: the longjmp out of libsixel skips destructors.
    template <typename Step>
    bool run(Step &&step) {
        if (setjmp(escape_) != 0) {
            return false;
        }
        step();
        return true;
    }

    static sixel_allocator_t *new_allocator() {
        sixel_allocator_t *allocator = nullptr;
        if (SIXEL_FAILED(sixel_allocator_new(&allocator, &Arena::allocate, &Arena::allocate_zeroed,
                                             &Arena::reallocate, &Arena::release))) {
            return nullptr;
        }
        return allocator;
    }

private:
    static constexpr size_t kInlineSlots = 64;

    static void *allocate(size_t size) { return current_->adopt(std::malloc(size)); }

    static void *allocate_zeroed(size_t count, size_t size) {
        return current_->adopt(std::calloc(count, size));
    }

    static void *reallocate(void *data, size_t size) {
        if (data == nullptr) {
            return allocate(size);
        }
        // On failure realloc leaves the old block where it was, still in the set.
        // Once it has moved, the old address is only a key of the set.
        const auto old = reinterpret_cast<uintptr_t>(data);
        void *moved = std::realloc(data, size);
        if (moved == nullptr) {
            current_->fail();
        }
        if (reinterpret_cast<uintptr_t>(moved) != old) {
            current_->forget(reinterpret_cast<void *>(old));
            current_->adopt(moved);
        }
        return moved;
    }

    static void release(void *data) {
        if (data != nullptr) {
            current_->forget(data);
            std::free(data);
        }
    }

    size_t home_of(const void *block) const {
        const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block));
        return static_cast<size_t>((address >> 4) * 0x9E3779B97F4A7C15ull >> 32) & mask_;
    }

    void *adopt(void *block) {
        if (block == nullptr) {
            fail();
        }
        if ((count_ + 1) * 2 > mask_ + 1 && !grow()) {
            std::free(block);
            fail();
        }
        size_t slot = home_of(block);
        while (slots_[slot] != nullptr) {
            slot = (slot + 1) & mask_;
        }
        slots_[slot] = block;
        ++count_;
        return block;
    }

    void forget(void *block) {
        size_t slot = home_of(block);
        while (slots_[slot] != block) {
            if (slots_[slot] == nullptr) {
                return;  // not libsixel's: nothing to forget
            }
            slot = (slot + 1) & mask_;
        }
        // Backward shift: pull later entries of the same probe run into the gap,
        // so that no lookup stops early at it.
        size_t gap = slot;
        for (size_t next = (gap + 1) & mask_; slots_[next] != nullptr; next = (next + 1) & mask_) {
            const size_t home = home_of(slots_[next]);
            if (((next - home) & mask_) >= ((next - gap) & mask_)) {
                slots_[gap] = slots_[next];
                gap = next;
            }
        }
        slots_[gap] = nullptr;
        --count_;
    }

    bool grow() {
        const size_t capacity = (mask_ + 1) * 2;
        auto *grown = static_cast<void **>(std::calloc(capacity, sizeof(void *)));
        if (grown == nullptr) {
            return false;
        }
        void **old = slots_;
        const size_t old_capacity = mask_ + 1;
        slots_ = grown;
        mask_ = capacity - 1;
        for (size_t slot = 0; slot < old_capacity; ++slot) {
            if (old[slot] != nullptr) {
                size_t target = home_of(old[slot]);
                while (slots_[target] != nullptr) {
                    target = (target + 1) & mask_;
                }
                slots_[target] = old[slot];
            }
        }
        if (old != inline_slots_) {
            std::free(old);
        }
        return true;
    }

    [[noreturn]] void fail() { std::longjmp(escape_, 1); }

    // libsixel's hooks take no context argument, so the arena of the call under
    // way is found here. Every libsixel call runs with the GIL held, which makes
    // them one at a time. Not thread_local: a module's thread-local storage is
    // allocated on first use, and glibc aborts the process when that allocation
    // fails.
    static inline Arena *current_ = nullptr;

    void *inline_slots_[kInlineSlots] = {};
    void **slots_ = inline_slots_;
    size_t mask_ = kInlineSlots - 1;
    size_t count_ = 0;
    std::jmp_buf escape_;
};

// Sets the exception for a libsixel status that is a failure and returns false.
inline bool check_status(SIXELSTATUS status) {
    if (status == SIXEL_BAD_ALLOCATION) {
        raise_memory_error("out of memory inside libsixel");
        return false;
    }
    if (SIXEL_FAILED(status)) {
        raise_error(PyExc_RuntimeError, sixel_helper_format_error(status));
        return false;
    }
    return true;
}

}  // namespace tavrine
