// tavrine_ext: packed 8-bit RGB pixels to a sixel stream, through libsixel.

#include <nanobind/nanobind.h>
#include <sixel.h>

#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace nb = nanobind;

namespace {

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

// The in-memory sink libsixel writes into. libsixel ignores the write
// function's return value, so a failed growth is remembered here and reported
// once sixel_encode has returned; the bytes collected before it stay valid.
struct OutBuf {
    size_t size = 0;
    Block data;
    bool out_of_memory = false;
};

int append_to_outbuf(char *data, int size, void *priv) {
    auto *outbuf = static_cast<OutBuf *>(priv);
    if (outbuf->out_of_memory || size <= 0) {
        return size;
    }
    const size_t total = outbuf->size + static_cast<size_t>(static_cast<int64_t>(size));
    void *grown = std::realloc(outbuf->data.get(), total);
    if (grown == nullptr) {
        outbuf->out_of_memory = true;
        return size;
    }
    static_cast<void>(outbuf->data.release());
    outbuf->data.reset(static_cast<unsigned char *>(grown));
    std::memcpy(outbuf->data.get() + outbuf->size, data, static_cast<size_t>(size));
    outbuf->size = total;
    return size;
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
        void *moved = std::realloc(data, size);
        if (moved == nullptr) {
            current_->fail();
        }
        if (moved != data) {
            current_->forget(data);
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
    // way is found here. The GIL, held for the whole call, makes calls one at a
    // time. Not thread_local: a module's thread-local storage is allocated on
    // first use, and glibc aborts the process when that allocation fails.
    static Arena *current_;

    void *inline_slots_[kInlineSlots] = {};
    void **slots_ = inline_slots_;
    size_t mask_ = kInlineSlots - 1;
    size_t count_ = 0;
    std::jmp_buf escape_;
};

Arena *Arena::current_ = nullptr;

[[noreturn]] void raise_memory_error(const char *what) {
    PyErr_SetString(PyExc_MemoryError, what);
    throw nb::python_error();
}

void raise_for_status(SIXELSTATUS status) {
    if (status == SIXEL_BAD_ALLOCATION) {
        raise_memory_error("out of memory inside libsixel");
    }
    if (SIXEL_FAILED(status)) {
        throw std::runtime_error(sixel_helper_format_error(status));
    }
}

// Refuses, before anything is read or allocated, the sizes whose arithmetic
// inside libsixel would overflow its 32-bit int: the image's byte count and
// the encoder's palette-by-width band map. Both sizes are at least 1 and at
// most INT_MAX, so the products fit in unsigned 64 bits.
void check_image_size(uint64_t width, uint64_t height, size_t available) {
    char message[200];
    const uint64_t needed = width * height * 3;
    if (needed > INT_MAX || width * kPaletteSize > INT_MAX) {
        std::snprintf(message, sizeof message,
                      "image too large: %llu x %llu pixels; libsixel takes at most %d bytes of "
                      "pixels and a width of at most %llu",
                      static_cast<unsigned long long>(width),
                      static_cast<unsigned long long>(height), INT_MAX,
                      static_cast<unsigned long long>(INT_MAX / kPaletteSize));
        throw nb::value_error(message);
    }
    if (needed > available) {
        std::snprintf(message, sizeof message,
                      "pixel_data too short: %llu x %llu pixels need %llu bytes, %zu given",
                      static_cast<unsigned long long>(width),
                      static_cast<unsigned long long>(height),
                      static_cast<unsigned long long>(needed), available);
        throw nb::value_error(message);
    }
}

// What the guarded libsixel steps make, as plain pointers: a longjmp may cut the
// steps short, and then these point into memory the arena has already taken back.
struct Encoding {
    sixel_allocator_t *allocator = nullptr;
    sixel_dither_t *dither = nullptr;
    sixel_output_t *output = nullptr;
    SIXELSTATUS status = SIXEL_OK;
    const char *failed_step = nullptr;
};

void run_libsixel(Encoding &encoding, unsigned char *pixels, int width, int height,
                  OutBuf &outbuf) {
    encoding.allocator = Arena::new_allocator();
    if (encoding.allocator == nullptr) {
        encoding.failed_step = "libsixel could not make an allocator";
        return;
    }
    encoding.status = sixel_dither_new(&encoding.dither, -1, encoding.allocator);
    if (SIXEL_FAILED(encoding.status) || encoding.dither == nullptr) {
        encoding.failed_step = "libsixel could not make a dither object";
        return;
    }
    encoding.status =
        sixel_dither_initialize(encoding.dither, pixels, width, height, SIXEL_PIXELFORMAT_RGB888,
                                SIXEL_LARGE_NORM, SIXEL_REP_CENTER_BOX, SIXEL_QUALITY_HIGH);
    if (SIXEL_FAILED(encoding.status)) {
        return;
    }
    encoding.status =
        sixel_output_new(&encoding.output, append_to_outbuf, &outbuf, encoding.allocator);
    if (SIXEL_FAILED(encoding.status) || encoding.output == nullptr) {
        encoding.failed_step = "libsixel could not make an output object";
        return;
    }
    encoding.status = sixel_encode(pixels, width, height, 3, encoding.dither, encoding.output);
}

nb::bytes sixel_encode_bytes(nb::bytes pixel_data, int width, int height) {
    if (width < 1 || height < 1) {
        return nb::bytes("", 0);
    }
    check_image_size(static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                     pixel_data.size());
    const size_t pixel_bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;

    // libsixel diffuses the quantisation error into the buffer it encodes, so
    // it gets a private copy and the caller's object stays untouched.
    Block pixels(static_cast<unsigned char *>(std::malloc(pixel_bytes)));
    if (!pixels) {
        raise_memory_error("out of memory for a copy of the pixels");
    }
    std::memcpy(pixels.get(), pixel_data.data(), pixel_bytes);

    OutBuf outbuf;
    // Declared before the references, so that it outlives them: their unrefs
    // free through it.
    Arena arena;
    Encoding encoding;
    if (!arena.run([&] { run_libsixel(encoding, pixels.get(), width, height, outbuf); })) {
        raise_memory_error("out of memory inside libsixel");
    }
    AllocatorRef allocator(encoding.allocator);
    DitherRef dither(encoding.dither);
    OutputRef output(encoding.output);
    if (encoding.failed_step != nullptr) {
        raise_memory_error(encoding.failed_step);
    }
    raise_for_status(encoding.status);
    if (outbuf.out_of_memory) {
        raise_memory_error("out of memory for the sixel stream");
    }
    try {
        return nb::bytes(outbuf.data.get(), outbuf.size);
    } catch (nb::python_error &failure) {
        // Python's own MemoryError for a failed bytes object says nothing.
        if (failure.matches(PyExc_MemoryError)) {
            raise_memory_error("out of memory for the result");
        }
        throw;
    }
}

}  // namespace

NB_MODULE(tavrine_ext, m) {
    m.def("sixel_encode_bytes", &sixel_encode_bytes, nb::arg("pixel_data"), nb::arg("width"),
          nb::arg("height"),
          "Encode 'pixel_data' RGB data (3 bytes per pixel) into sixels format.");
}
