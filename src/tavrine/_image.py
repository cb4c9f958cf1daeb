"""Any input to RGB pixels: files, PIL images, arrays and the demo picture, at the size
they will be shown at, with alpha composited over a background."""

from __future__ import annotations

import io
import itertools
import os
import threading
import weakref
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, BinaryIO, NamedTuple, cast

from tavrine import _demo

if TYPE_CHECKING:
    import numpy as np
    from PIL import Image

Colour = tuple[int, int, int]
Size = tuple[int, int]

PROG = "tavrine"

# Pillow's own default for its decompression-bomb warning: a picture of 1 GiB at 4 bytes a
# pixel, divided by 3. Cameras stay well below it (a 100-megapixel sensor is rare).
DEFAULT_MAX_PIXELS = 1024 * 1024 * 1024 // 4 // 3

# Modes that Pillow gives 16-bit greyscale files in; their values run from 0 to 65535, and
# Pillow's convert("RGB") would clip them at 255 instead of scaling.
SIXTEEN_BIT_MODES = frozenset({"I;16", "I;16L", "I;16B", "I;16N", "I"})
ALPHA_MODES = frozenset({"RGBA", "RGBa", "LA", "La", "PA"})

# EXIF orientation (tag 0x0112) to the transposition that shows the picture upright, as
# cameras and viewers mean it. 5 to 8 swap width and height.
ORIENTATION_TAG = 0x0112
ORIENTATIONS = {
    2: "FLIP_LEFT_RIGHT",
    3: "ROTATE_180",
    4: "FLIP_TOP_BOTTOM",
    5: "TRANSPOSE",
    6: "ROTATE_270",
    7: "TRANSVERSE",
    8: "ROTATE_90",
}

# Formats whose frames are an animation; a multi-page TIFF or a camera's MPO (a JPEG with
# a preview or a second view) has frames too, but they are not played.
ANIMATED_FORMATS = frozenset({"GIF", "PNG", "WEBP"})

# A resize that shrinks more than this first reduces by a whole factor (JPEG's scaled
# DCT, or box averaging), leaving LANCZOS at least this much to do. Measured on tiled
# photographs from 24 megapixels down to 200 to 1000 wide: at 4 the picture is within
# 0.5 dB PSNR of a full LANCZOS resize, or better; at 2 it lost up to 5 dB, at 3 up to 2.
REDUCING_GAP = 4

# Pillow resizes on one core, with the interpreter lock released. A large resize runs in
# bands on this many threads at most: beyond four the bands cost more to cut and join
# than they save.
RESIZE_THREADS = 4
# A resize reading fewer pixels than this is quicker on one thread; on threads, each
# takes bands of about this many pixels at a time, so that the crops stay small beside
# the picture.
BANDED_RESIZE_PIXELS = 1 << 18


# What the encoder takes (tavrine_ext): libsixel sizes its buffers in 32-bit `int`, so a
# row of at most 8388607 pixels and at most 2147483647 bytes of pixels in all.
MAX_WIDTH = 8388607
MAX_ENCODED_PIXELS = (2**31 - 1) // 3

# Standard input, a pipe or a FIFO is read whole into memory: at most 8 bytes a pixel of
# the pixel limit (a file is never larger than its pixels at 16 bits a channel with
# alpha, unless it carries a great deal besides them), plus this much for its headers.
HEADER_ROOM = 16 << 20
READ_CHUNK = 1 << 20


class ImageError(ValueError):
    """A picture that cannot be read or shown: a file that is not an image, damaged or too
    large, or a size the encoder cannot take. Its message is the reason, in a few words.
    A missing file raises FileNotFoundError instead."""


class TooManyPixelsError(ImageError):
    """A picture above the pixel limit: decoding it could take gigabytes of memory."""

    def __init__(self, width: int, height: int, limit: int) -> None:
        self.width, self.height, self.limit = width, height, limit
        super().__init__(
            f"{width} x {height} is {width * height:,} pixels, more than the limit of {limit:,}"
        )


def check_encodable(width: int, height: int) -> None:
    """Refuses, before anything is resized or converted, a size the encoder could not
    take, or a picture with no pixels."""
    if width < 1 or height < 1:
        raise ValueError(f"the picture has no pixels: {width} x {height}")
    if width > MAX_WIDTH:
        raise ImageError(
            f"{width} x {height} is wider than the encoder takes ({MAX_WIDTH:,} pixels)"
        )
    if width * height > MAX_ENCODED_PIXELS:
        raise ImageError(
            f"{width} x {height} is {width * height:,} pixels,"
            f" more than the encoder takes ({MAX_ENCODED_PIXELS:,})"
        )


def check_shown_size(size: Size, max_pixels: int | None) -> None:
    """Refuses, before any resize, a size to show a picture at that the encoder could not
    take, or of more pixels than the limit (0 or None: none)."""
    check_encodable(*size)
    if max_pixels and size[0] * size[1] > max_pixels:
        raise TooManyPixelsError(*size, max_pixels)


def check_max_pixels(max_pixels: object) -> int | None:
    if max_pixels is None:
        return None
    if not isinstance(max_pixels, int) or isinstance(max_pixels, bool) or max_pixels < 0:
        raise ValueError(
            f"max_pixels must be a whole number, 0 for no limit, or None, not {max_pixels!r}"
        )
    return max_pixels


class Frame(NamedTuple):
    """One frame of a picture: packed RGB (or RGBA) pixels and how long it stays, in
    seconds."""

    pixels: bytes
    width: int
    height: int
    duration: float


class Picture:
    """A picture opened but not yet turned into pixels, so that it can be decoded at the
    size it will be shown at."""

    size: Size
    animated: bool = False
    # How often the file asks to be played: 0 for ever, None when it does not say.
    loops: int | None = None

    def still(self, size: Size, background: Colour | None) -> bytes:
        """Packed RGB pixels of the first frame at `size`, alpha composited over
        `background`; with None, packed RGBA when the picture has alpha, for a terminal
        that composites it itself."""
        raise NotImplementedError

    def frames(self, size: Size, background: Colour | None) -> Iterator[Frame]:
        """Every frame once, at `size`, as `still` makes them."""
        yield Frame(self.still(size, background), *size, 0.0)


class DemoPicture(Picture):
    """The built-in demo picture, drawn by code at whatever size it is shown at."""

    size = (_demo.WIDTH, _demo.HEIGHT)

    def still(self, size: Size, background: Colour | None) -> bytes:
        return _demo.demo_rgb(*size)


class PILPicture(Picture):
    """A PIL image, upright by its EXIF orientation. `opener`, for a JPEG file, gives a
    fresh undecoded copy for each decoding, so that each is decoded at reduced size for
    the size asked; without it the image itself is decoded, and nothing of it changes but
    its current frame."""

    def __init__(self, image: Image.Image, opener: Callable[[], Image.Image] | None = None) -> None:
        self.image = image
        self.opener = opener
        orientation = image.getexif().get(ORIENTATION_TAG)
        self.transpose = ORIENTATIONS.get(orientation) if isinstance(orientation, int) else None
        self.swapped = orientation in (5, 6, 7, 8)
        width, height = image.size
        if not (width and height):
            raise ValueError(f"the picture has no pixels: {width} x {height}")
        self.size = (height, width) if self.swapped else (width, height)
        self.animated = bool(getattr(image, "is_animated", False)) and (
            image.format in ANIMATED_FORMATS
        )
        self.loops = animation_loops(image) if self.animated else None

    @contextmanager
    def _opened(self) -> Iterator[Image.Image]:
        if self.opener is None:
            yield self.image
            return
        with self.opener() as image:
            yield image

    def _stored_size(self, size: Size) -> Size:
        return (size[1], size[0]) if self.swapped else size

    def _pixels(self, frame: Image.Image, size: Size, background: Colour | None) -> bytes:
        from PIL import Image

        stored = self._stored_size(size)
        shown = pil_to_rgb(frame, background) if background is not None else pil_kept(frame)
        if shown.size != stored:
            shown = resized_keeping_alpha(shown, stored)
        if self.transpose:
            shown = shown.transpose(Image.Transpose[self.transpose])
        return shown.tobytes()

    def still(self, size: Size, background: Colour | None) -> bytes:
        with decoding_errors(), pillow_limit_lifted(), self._opened() as image:
            if self.opener is not None:
                # JPEG decodes straight to 1/2, 1/4 or 1/8 of its size: a 24-megapixel
                # photo shown 720 wide never exists at full size.
                width, height = self._stored_size(size)
                image.draft(None, (width * REDUCING_GAP, height * REDUCING_GAP))
            image.seek(0)
            return self._pixels(image, size, background)

    def frames(self, size: Size, background: Colour | None) -> Iterator[Frame]:
        if not self.animated:
            yield Frame(self.still(size, background), *size, 0.0)
            return
        with decoding_errors():
            for index in range(getattr(self.image, "n_frames", 1)):
                # Pillow gives each GIF, APNG and WebP frame whole, its predecessors'
                # disposal and blending applied; WebP tells the duration only once the
                # frame is loaded. The limit is lifted for each frame alone, never while
                # the caller holds a frame.
                with pillow_limit_lifted():
                    self.image.seek(index)
                    self.image.load()
                    duration = frame_duration(self.image)
                    pixels = self._pixels(self.image, size, background)
                yield Frame(pixels, *size, duration)


class ArrayPicture(Picture):
    def __init__(self, array: Any, channels: str | None = None) -> None:
        self.pixels = array_pixels(array, channels)
        height, width = self.pixels.shape[:2]
        if not (width and height):
            raise ValueError(f"the picture has no pixels: {width} x {height}")
        self.size = (width, height)

    def still(self, size: Size, background: Colour | None) -> bytes:
        if background is None and self.pixels.shape[2] == 4 and self.pixels[:, :, 3].min() < 255:
            shown, mode = self.pixels, "RGBA"
        else:
            # Opaque pixels are the same over any background.
            shown, mode = composite_array(self.pixels, background or (0, 0, 0)), "RGB"
        if size == self.size:
            return shown.tobytes()
        try:
            from PIL import Image
        except ImportError:
            raise ImageError(
                f"scaling an array needs Pillow: pip install '{PROG}[image]'"
            ) from None
        image = Image.frombytes(mode, self.size, shown.tobytes())
        return resized_keeping_alpha(image, size).tobytes()


def resized(image: Image.Image, size: Size) -> Image.Image:
    """LANCZOS to `size`, on several threads when the picture is large.

    As Pillow's `resize(size, LANCZOS, reducing_gap=REDUCING_GAP)`: a reduction by a
    whole factor first, then two passes, one across the rows and one down the columns.
    The rows of the first pass, and the columns of the second, are resized in bands, each
    band cropped whole and resized over exactly the span of the whole pass, so that the
    bands join without a seam. The passes always go across first, however many bands:
    Pillow goes down first for some shapes, which differs from this only by rounding,
    but this way the picture is the same on every machine.
    """
    from PIL import Image

    lanczos = Image.Resampling.LANCZOS
    width, height = image.size
    factor_x = int(width / size[0] / REDUCING_GAP) or 1
    factor_y = int(height / size[1] / REDUCING_GAP) or 1
    if factor_x > 1 or factor_y > 1:
        image = image.reduce((factor_x, factor_y))
    # Loaded here: a lazily decoded image must not be loaded by several threads at once.
    image.load()
    span_x, span_y = width / factor_x, height / factor_y
    rows, columns = image.height, size[0]
    threads = 1
    if image.width * image.height >= BANDED_RESIZE_PIXELS:
        threads = min(RESIZE_THREADS, _cores(), columns, rows)

    def across(top: int, bottom: int) -> Image.Image:
        band = image if bottom - top == rows else image.crop((0, top, image.width, bottom))
        return band.resize((columns, bottom - top), lanczos, (0, 0, span_x, bottom - top))

    wide = image
    if (columns, span_x) != (image.width, image.width):
        band = max(1, BANDED_RESIZE_PIXELS // image.width)
        wide = _joined(image.mode, (columns, rows), across, band, threads, along_rows=True)

    def down(left: int, right: int) -> Image.Image:
        band = wide if right - left == columns else wide.crop((left, 0, right, rows))
        return band.resize((right - left, size[1]), lanczos, (0, 0, right - left, span_y))

    if (size[1], span_y) == (rows, rows):
        return wide
    band = max(1, BANDED_RESIZE_PIXELS // rows)
    return _joined(image.mode, size, down, band, threads, along_rows=False)


def resized_keeping_alpha(image: Image.Image, size: Size) -> Image.Image:
    """`resized`, an RGBA image resized premultiplied as Pillow resizes it, so that the
    colours of transparent pixels do not bleed into their neighbours; once for both
    passes, not once a pass."""
    if image.mode != "RGBA":
        return resized(image, size)
    return resized(image.convert("RGBa"), size).convert("RGBA")


def _joined(
    mode: str,
    size: Size,
    work: Callable[[int, int], Image.Image],
    band: int,
    threads: int,
    *,
    along_rows: bool,
) -> Image.Image:
    """An image of `size` made of bands of `band` rows or columns, each made by `work`
    from its first and last row or column, on `threads` threads."""
    from PIL import Image

    length = size[1] if along_rows else size[0]
    if threads == 1:
        return work(0, length)
    spans = [(start, min(start + band, length)) for start in range(0, length, band)]
    joined = Image.new(mode, size)
    for (start, _), made in zip(spans, _in_parallel(work, spans, threads), strict=True):
        joined.paste(made, (0, start) if along_rows else (start, 0))
    return joined


def _cores() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def _in_parallel(
    work: Callable[[int, int], Image.Image], spans: list[tuple[int, int]], threads: int
) -> list[Image.Image]:
    """`work` on every span, shared out among this thread and `threads` - 1 others; a
    failure in any is raised here, once all have ended."""
    results: list[Any] = [None] * len(spans)
    failures: list[BaseException] = []
    next_span = itertools.count()  # handing out the spans, one at a time under the GIL

    def run() -> None:
        while not failures:
            index = next(next_span)
            if index >= len(spans):
                return
            try:
                results[index] = work(*spans[index])
            except BaseException as failure:  # handed to the calling thread
                failures.append(failure)
                return

    helpers = []
    for _ in range(threads - 1):
        helper = threading.Thread(target=run)
        try:
            helper.start()
        except RuntimeError:  # no more threads to be had: fewer share the work
            break
        helpers.append(helper)
    run()
    for helper in helpers:
        helper.join()
    if failures:
        raise failures[0]
    return results


def open_picture(
    source: Any, *, max_pixels: int | None = DEFAULT_MAX_PIXELS, channels: str | None = None
) -> Picture:
    """A picture from a path, a binary file, a PIL image, an array, or None for the demo.

    A file above `max_pixels` pixels is refused with TooManyPixelsError before it is
    decoded; 0 or None means no limit. PIL images and arrays are in memory already; an
    array's channel axis is placed as `array_batch` says, `channels` settling doubt.
    """
    if source is None:
        return DemoPicture()
    pil_image = _pil_image_module()
    if pil_image is not None and isinstance(source, pil_image.Image):
        return PILPicture(source)
    if isinstance(source, str | os.PathLike) or hasattr(source, "read"):
        image, opener, stream = open_file(source, max_pixels)
        try:
            with decoding_errors(), pillow_limit_lifted():
                if image.format in ("JPEG", "MPO"):
                    with image:
                        picture = PILPicture(image, opener)
                else:
                    picture = PILPicture(image)
        except BaseException:
            if stream is not None:
                stream.close()
            raise
        if stream is not None:
            # Pillow leaves a file it was handed open: it is closed with the picture.
            weakref.finalize(picture, stream.close)
        return picture
    return ArrayPicture(source, channels)


def _pil_image_module() -> Any:
    import sys

    return sys.modules.get("PIL.Image")


def open_file(
    source: str | os.PathLike[str] | BinaryIO, max_pixels: int | None
) -> tuple[Image.Image, Callable[[], Image.Image], BinaryIO | None]:
    """Opens a file, reading no more than its header, and refuses it when it has more than
    `max_pixels` pixels. Gives the image, a way to open it afresh, and the file they read
    from, which the caller closes (None when the source was read into memory). Pillow is
    imported only now, as it is optional."""
    try:
        from PIL import Image
    except ImportError:
        raise ImageError(f"reading image files needs Pillow: pip install '{PROG}[image]'") from None
    stream: BinaryIO | None = None
    if isinstance(source, str | os.PathLike) and _is_regular_file(source):
        # Opened once, and every decoding read from that one handle: a file renamed over
        # the path meanwhile changes nothing of the picture.
        with decoding_errors():
            stream = open(source, "rb")
        opened = stream

        def opener() -> Image.Image:
            opened.seek(0)
            return Image.open(opened)
    else:
        # Pipes cannot seek, and Pillow seeks while it identifies the format; a FIFO,
        # /dev/stdin or <(...) could not be opened a second time: each is opened once and
        # read whole.
        data = _read_whole(source, max_pixels)

        def opener() -> Image.Image:
            return Image.open(io.BytesIO(data))

    try:
        with decoding_errors(), pillow_limit_lifted():
            image = opener()
        width, height = image.size
        if max_pixels and width * height > max_pixels:
            image.close()
            raise TooManyPixelsError(width, height, max_pixels)
    except BaseException:
        if stream is not None:
            stream.close()
        raise
    return image, opener, stream


def _is_regular_file(path: str | os.PathLike[str]) -> bool:
    """Whether `path` is a regular file, one that can be opened again; a path that cannot
    be looked at counts as one, so that opening it says why."""
    import stat

    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return True


def _read_whole(source: str | os.PathLike[str] | BinaryIO, max_pixels: int | None) -> bytes:
    """Everything from a stream, or from a path opened once, refused in one line beyond
    8 bytes a pixel of the pixel limit and room for headers."""
    cap = max_pixels * 8 + HEADER_ROOM if max_pixels else None
    with decoding_errors():
        if isinstance(source, str | os.PathLike):
            with open(source, "rb") as stream:
                return _read_capped(stream, cap)
        return _read_capped(source, cap)


def _read_capped(stream: BinaryIO, cap: int | None) -> bytes:
    chunks: list[bytes] = []
    taken = 0
    while True:
        chunk = stream.read(READ_CHUNK if cap is None else min(READ_CHUNK, cap + 1 - taken))
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)
        taken += len(chunk)
        if cap is not None and taken > cap:
            raise TooLargeInputError(cap)


class TooLargeInputError(TooManyPixelsError):
    """A stream larger than any picture within the pixel limit would be."""

    def __init__(self, cap: int) -> None:
        self.limit = cap
        ImageError.__init__(self, f"more than {cap:,} bytes, more than a picture within the limit")


@contextmanager
def decoding_errors() -> Iterator[None]:
    """Pillow's errors for files, as the reasons the command prints in one line."""
    from PIL import UnidentifiedImageError

    try:
        yield
    except FileNotFoundError as missing:
        # As open() says it, with the path: the command shows it as "no such file".
        raise FileNotFoundError(missing.errno, missing.strerror, missing.filename) from None
    except IsADirectoryError:
        raise ImageError("is a directory") from None
    except PermissionError:
        raise ImageError("permission denied") from None
    except UnidentifiedImageError:
        raise ImageError("not an image format Pillow can read") from None
    except (ImageError, MemoryError):
        raise
    except Exception as error:  # Pillow's decoders raise many kinds for damaged files
        if isinstance(error, OSError) and error.errno is not None:  # reading failed: EIO...
            raise ImageError(f"cannot read: {error.strerror or error}") from None
        raise ImageError(f"cannot decode: {error}") from None


_pillow_limit_lock = threading.RLock()


@contextmanager
def pillow_limit_lifted() -> Iterator[None]:
    """Lifts Pillow's own decompression-bomb check while tavrine opens and decodes.

    Pillow warns, in several lines naming its own source, above MAX_IMAGE_PIXELS, and
    refuses above twice that; open_file has already held the picture to the caller's
    limit, which may be higher. Pillow reads its limit from a module global, and checks
    it again at each GIF frame, so tavrine lifts it around each of its own calls into
    Pillow, one thread at a time, and puts it back at once.
    """
    from PIL import Image

    with _pillow_limit_lock:
        saved = Image.MAX_IMAGE_PIXELS
        Image.MAX_IMAGE_PIXELS = None
        try:
            yield
        finally:
            Image.MAX_IMAGE_PIXELS = saved


def animation_loops(image: Image.Image) -> int:
    """How often an animated file asks to be played in all; 0 for ever."""
    loop = image.info.get("loop")
    if image.format == "GIF":
        # A GIF without the NETSCAPE extension plays once; with it, browsers play it once
        # and then repeat it `loop` more times, 0 meaning for ever.
        if not isinstance(loop, int):
            return 1
        return 0 if loop == 0 else loop + 1
    # APNG's num_plays and WebP's loop count are the plays in all, 0 for ever.
    return loop if isinstance(loop, int) else 0


def frame_duration(image: Image.Image) -> float:
    """The current frame's duration in seconds. GIF delays under 20 ms are shown at
    100 ms, as browsers do: old encoders wrote 0 or 1 meaning "as fast as you like"."""
    duration = image.info.get("duration")
    if not isinstance(duration, int | float) or duration < 0:
        return 0.1
    if image.format == "GIF" and duration < 20:
        return 0.1
    return duration / 1000


def check_background(background: Colour | str) -> Colour:
    """A background as `encode`, `show` and the command take it: (r, g, b) from 0 to 255,
    or a colour name or #rrggbb."""
    if isinstance(background, str):
        from tavrine._colour import parse_colour

        try:
            return parse_colour(background)
        except ValueError as failure:
            raise ValueError(f"background: {failure}") from None
    if not isinstance(background, tuple | list):
        raise TypeError(
            "background must be (r, g, b), three integers from 0 to 255, or a colour name or"
            f" #rrggbb, not {type(background).__name__}"
        )
    if len(background) != 3 or not all(
        isinstance(c, int) and not isinstance(c, bool) and 0 <= c <= 255 for c in background
    ):
        raise ValueError(f"background must be three integers from 0 to 255, not {background!r}")
    return (background[0], background[1], background[2])


def _has_alpha(image: Image.Image) -> bool:
    if image.mode in ALPHA_MODES:
        return True
    transparency = image.info.get("transparency")
    if transparency is None:
        return False
    # A GIF frame after the first is RGB but keeps the first frame's palette index.
    if image.mode == "RGB":
        return isinstance(transparency, tuple)
    return image.mode in ("P", "L")


def pil_to_rgb(image: Image.Image, background: Colour) -> Image.Image:
    """An RGB image of the same pixels: 16-bit greyscale scaled from 0..65535 and float
    greyscale from 0..1 to 8 bits, alpha composited over `background`."""
    from PIL import Image

    background = check_background(background)
    kept = pil_kept(image)
    if kept.mode == "RGB":
        return kept
    under = Image.new("RGBA", kept.size, (*background, 255))
    return Image.alpha_composite(under, kept).convert("RGB")


def pil_kept(image: Image.Image) -> Image.Image:
    """An RGB image of the same pixels, or RGBA when some are not opaque: 16-bit greyscale
    scaled from 0..65535 and float greyscale from 0..1 to 8 bits."""
    if image.mode in SIXTEEN_BIT_MODES:
        as_int = image if image.mode == "I" else image.convert("I")
        # point() truncates; adding a half rounds to nearest. 65535 / 257 = 255.
        image = as_int.point(lambda value: value / 257 + 0.5).convert("L")
    elif image.mode == "F":
        image = image.point(lambda value: value * 255 + 0.5).convert("L")
    elif image.mode == "La":
        # Premultiplied greyscale converts only to LA; RGBa converts to RGBA itself.
        image = image.convert("LA")
    if _has_alpha(image):
        rgba = image if image.mode == "RGBA" else image.convert("RGBA")
        # Opaque, the alpha channel would only make the terminal's work larger.
        lowest, _ = cast("tuple[int, int]", rgba.getchannel("A").getextrema())
        if lowest < 255:
            return rgba
    return image if image.mode == "RGB" else image.convert("RGB")


def not_an_image(value: object) -> TypeError:
    hint = ""
    if isinstance(value, str | os.PathLike):
        hint = "; to show a file, open it first: encode(Image.open(path)), or tavrine.show(path)"
    elif isinstance(value, bytes | bytearray | memoryview):
        hint = "; packed RGB bytes go to encode_rgb(data, width, height)"
    return TypeError(
        "encode() takes a PIL image or an array (height x width, or height x width x 1, 3"
        f" or 4), not {type(value).__name__}{hint}"
    )


# Channel counts an array's channel axis may have: greyscale, RGB, RGBA.
CHANNEL_COUNTS = (1, 3, 4)
CHANNELS = (None, "first", "last")


def as_array(value: Any) -> np.ndarray:
    """`value` as a numpy array without importing the library it comes from: through
    `__dlpack__` (PyTorch, JAX, CuPy: no copy on the CPU), else `__array__` or the
    sequence protocol. A tensor that cannot leave its device, or needs its gradient kept,
    raises TypeError saying so."""
    if isinstance(value, str | os.PathLike | bytes | bytearray | memoryview):
        raise not_an_image(value)
    try:
        import numpy as np
    except ImportError:
        raise TypeError(
            f"encode() takes a PIL image or an array, not {type(value).__name__}"
            " (arrays need numpy installed)"
        ) from None
    if isinstance(value, np.ndarray):
        return value
    failure: Exception | None = None
    if hasattr(value, "__dlpack__"):
        try:
            return np.from_dlpack(value)
        except Exception as refused:  # each library refuses in its own kind of error
            failure = refused
    try:
        return np.asarray(value)
    except Exception as refused:
        failure = failure or refused
    raise TypeError(
        f"cannot take a {type(value).__name__} as an array: {failure}"
        " (a tensor on a GPU, or one that needs its gradient, goes as tensor.detach().cpu())"
    )


def _shape(pixels: np.ndarray) -> str:
    return " x ".join(map(str, pixels.shape))


def array_batch(array: Any, channels: str | None = None) -> tuple[np.ndarray, bool]:
    """An array as N x height x width x channels, and whether it is a batch of pictures
    rather than one.

    Two axes are greyscale. Of three, channels come last when the last axis is 1, 3 or 4;
    else first when the first is (C x H x W, as PyTorch has them); else the array is N
    greyscale pictures. Four axes are N pictures, their channels placed by the same rule.
    `channels` "first" or "last" says where they are, for a shape that fits both, as
    3 x 64 x 4."""
    if channels not in CHANNELS:
        raise ValueError(f'channels must be "first", "last" or None, not {channels!r}')
    import numpy as np

    pixels = as_array(array)
    if pixels.dtype.kind in "OUSV" or pixels.ndim == 0:  # a single number is no picture
        raise not_an_image(array)
    given = _shape(pixels)
    batch = pixels.ndim == 4
    if pixels.ndim == 2:
        pixels = pixels[np.newaxis, :, :, np.newaxis]
    elif pixels.ndim in (3, 4):
        if pixels.ndim == 3:
            pixels = pixels[np.newaxis]
        first, last = pixels.shape[1], pixels.shape[3]
        placed = channels
        if placed is None and last in CHANNEL_COUNTS:
            placed = "last"
        elif placed is None and first in CHANNEL_COUNTS:
            placed = "first"
        if placed == "last" and last in CHANNEL_COUNTS:
            pass
        elif placed == "first" and first in CHANNEL_COUNTS:
            pixels = pixels.transpose(0, 2, 3, 1)
        elif placed is None and not batch:
            pixels = pixels[0, :, :, :, np.newaxis]  # N greyscale pictures
            batch = True
        else:
            pixels = pixels[0, 0]  # no shape that fits: refused below
    if pixels.ndim != 4:
        raise ValueError(
            "array must be height x width x 3 (RGB) or x 4 (RGBA), height x width (x 1)"
            " (greyscale), 3 or 4 (or 1) x height x width, or N of any of these,"
            f" not {given}" + (f" with channels={channels!r}" if channels else "")
        )
    return pixels, batch


def array_pixels(array: Any, channels: str | None = None) -> np.ndarray:
    """One picture's array as height x width x 3 (RGB) or x 4 (RGBA) uint8, by the rules
    in the README: uint8 as it is, bool as 0 and 255, uint16 scaled from 0..65535, float
    from 0..1 (stretched from its own range when it runs outside, with a warning), other
    integers when they hold 0..255."""
    pixels, batch = array_batch(array, channels)
    if batch and len(pixels) != 1:
        raise ValueError(
            f"an array of {len(pixels)} pictures ({_shape(pixels)}): encode() takes one;"
            " tavrine.show() lays them out as a grid"
        )
    return batch_pixels(pixels)[0]


def batch_pixels(pixels: np.ndarray) -> list[np.ndarray]:
    """Each picture of N x height x width x channels as height x width x 3 or 4 uint8.
    Floats outside 0..1 are stretched picture by picture, with one warning for all."""
    import numpy as np

    converted = []
    ranges = []
    for one in pixels:
        eight_bits, stretched_from = to_uint8(one)
        if stretched_from is not None:
            ranges.append(stretched_from)
        if eight_bits.shape[2] == 1:
            eight_bits = np.repeat(eight_bits, 3, axis=2)
        converted.append(eight_bits)
    stretched = [(low, high) for low, high in ranges if high > low]
    if stretched:
        low, high = min(r[0] for r in stretched), max(r[1] for r in stretched)
        which = "" if len(pixels) == 1 else f" in {len(stretched)} of {len(pixels)} pictures"
        _warn(
            f"float pixels{which} run from {low:.4g} to {high:.4g}, outside 0..1:"
            " stretched to 0..255" + (" picture by picture" if len(pixels) > 1 else "")
        )
    flat = [low for low, high in ranges if high == low]
    if flat:
        which = "" if len(pixels) == 1 else f" in {len(flat)} of {len(pixels)} pictures"
        _warn(
            f"float pixels{which} are all {flat[0]:.4g}, outside 0..1, with no range to"
            " stretch: clipped to 0..1"
        )
    return converted


def _warn(message: str) -> None:
    import warnings

    # Pointed at the caller's line, outside this package.
    warnings.warn(message, stacklevel=2, skip_file_prefixes=(os.path.dirname(__file__),))


def to_uint8(pixels: np.ndarray) -> tuple[np.ndarray, tuple[float, float] | None]:
    """8-bit pixels, and the range of float pixels outside 0..1, which were stretched
    from it (or clipped, when all of one value)."""
    import numpy as np

    kind, dtype = pixels.dtype.kind, pixels.dtype
    if dtype == np.uint8:
        return pixels, None
    if kind == "b":
        return pixels.astype(np.uint8) * np.uint8(255), None
    if dtype == np.uint16:
        # Rounded to nearest: 65535 / 257 = 255.
        return ((pixels.astype(np.uint32) * 2 + 257) // 514).astype(np.uint8), None
    if kind == "f":
        return float_to_uint8(pixels.astype(np.float64))
    if kind in "iu":
        low, high = (int(pixels.min()), int(pixels.max())) if pixels.size else (0, 0)
        if low < 0 or high > 255:
            raise ValueError(
                f"array of {dtype} must hold values from 0 to 255, not {low} to {high}"
                " (uint16 arrays are scaled from 0..65535, float arrays from 0..1)"
            )
        return pixels.astype(np.uint8), None
    raise ValueError(
        f"array must hold uint8, uint16, bool, float (0..1) or integers in 0..255, not {dtype}"
    )


def float_to_uint8(pixels: np.ndarray) -> tuple[np.ndarray, tuple[float, float] | None]:
    """Floats from 0..1 to 0..255, NaN as 0. A picture whose finite values run outside
    0..1 (a network's raw output) is stretched from its own lowest to its highest
    instead, infinities to the ends; clipping would make it black and white. One of a
    single value outside 0..1 has no range to stretch, and is clipped."""
    import numpy as np

    finite = pixels[np.isfinite(pixels)]
    low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    stretched_from = None
    if low < 0.0 or high > 1.0:
        stretched_from = (low, high)
        if high > low:
            pixels = (pixels - low) / (high - low)
    unit = np.clip(np.nan_to_num(pixels, nan=0.0), 0.0, 1.0)
    return np.floor(unit * 255 + 0.5).astype(np.uint8), stretched_from


def composite_array(pixels: np.ndarray, background: Colour) -> np.ndarray:
    """Height x width x 3 uint8, contiguous: RGBA composited over `background`."""
    import numpy as np

    background = check_background(background)
    if pixels.shape[2] == 4:
        alpha = pixels[:, :, 3:].astype(np.uint16)
        colour = pixels[:, :, :3].astype(np.uint16)
        under = np.array(background, dtype=np.uint16)
        pixels = ((colour * alpha + under * (255 - alpha) + 127) // 255).astype(np.uint8)
    return np.ascontiguousarray(pixels)


def rgb_pixels(image: Any, background: Colour | str) -> tuple[bytes, int, int]:
    """Packed RGB of a PIL image or an array, pixels as they are (no EXIF orientation)."""
    background = check_background(background)
    pil_image = _pil_image_module()
    if pil_image is not None and isinstance(image, pil_image.Image):
        check_encodable(*image.size)
        rgb = pil_to_rgb(image, background)
        return rgb.tobytes(), rgb.width, rgb.height
    # Placed first, so that its size is checked before any conversion allocates.
    placed, _ = array_batch(image)
    check_encodable(placed.shape[2], placed.shape[1])
    pixels = composite_array(array_pixels(placed), background)
    height, width = pixels.shape[:2]
    return pixels.tobytes(), width, height
