"""Files, streams and FIFOs opened: JPEG and PNG read whole for tavrine._decode, every
other file through Pillow, read no further than its header before the pixel limit is
checked; a pipe read whole within a bound, only Pillow's plugin for the file's format
loaded, the errors as one-line reasons, and Pillow's own limit lifted while tavrine
decodes."""

from __future__ import annotations

import io
import os
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager

from tavrine._pictures.bounds import (
    MAX_ENCODED_PIXELS,
    ImageError,
    TooManyPixelsError,
    needs_pillow,
)

# typing is for the checker alone: importing it would slow every start of the command.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, BinaryIO

    from PIL import Image

# Standard input, a pipe or a FIFO is read whole into memory, within a bound: 8 bytes a
# pixel of the pixel limit, plus this much for headers and metadata. 8 bytes is a pixel
# at 16 bits a channel with alpha, uncompressed: the most any format Pillow reads stores
# a pixel in (PNG, TIFF and PPM at 16 bits; compressed formats store less). With no
# limit, or one above what the encoder takes, the bound is the largest picture the
# encoder takes: a stream beyond it holds no picture that could be shown at its size.
STREAM_BYTES_A_PIXEL = 8
HEADER_ROOM = 16 << 20
READ_CHUNK = 1 << 20

# Pillow's plugin and format for each common format, by the bytes a file starts with.
# Handed an open file, Image.open knows no extension to choose a plugin by and imports
# five (BMP, GIF, JPEG, PPM, PNG: a third of a preview's imports), whatever the file
# holds; the one plugin imported and its opener called leave the other four unloaded. A
# file that starts otherwise, or that the plugin refuses, goes to Image.open, which
# searches all of Pillow's plugins.
PLUGINS = (
    (b"\x89PNG\r\n\x1a\n", "PngImagePlugin", "PNG"),
    (b"\xff\xd8\xff", "JpegImagePlugin", "JPEG"),
    (b"GIF87a", "GifImagePlugin", "GIF"),
    (b"GIF89a", "GifImagePlugin", "GIF"),
    (b"II*\x00", "TiffImagePlugin", "TIFF"),
    (b"MM\x00*", "TiffImagePlugin", "TIFF"),
    (b"BM", "BmpImagePlugin", "BMP"),
)


class JpegPngFile:
    """A JPEG or PNG file's bytes, whole, with its size and EXIF orientation as stored (0
    when it names none), for tavrine._decode."""

    def __init__(self, data: bytes, width: int, height: int, orientation: int) -> None:
        self.data = data
        self.width, self.height, self.orientation = width, height, orientation


def open_source(
    source: str | os.PathLike[str] | BinaryIO, max_pixels: int | None
) -> tuple[BinaryIO | None, bytes | None]:
    """A path opened once, or a stream, FIFO or special file read whole: the open file
    (which the caller closes), or the bytes."""
    if isinstance(source, str | os.PathLike) and _is_regular_file(source):
        # Opened once, and every decoding read from that one handle: a file renamed over
        # the path meanwhile changes nothing of the picture.
        with decoding_errors():
            return open(source, "rb"), None
    # Pipes cannot seek, and Pillow seeks while it identifies the format; a FIFO,
    # /dev/stdin or <(...) could not be opened a second time: each is opened once and
    # read whole.
    return None, _read_whole(source, max_pixels)


def jpeg_png_file(
    stream: BinaryIO | None, data: bytes | None, max_pixels: int | None
) -> tuple[JpegPngFile | None, bytes | None]:
    """The JPEG or PNG file that `stream` or `data` (as open_source gives them) holds, for
    tavrine._decode, refused when it has more than `max_pixels` pixels before any of it
    is decoded; None for a file tavrine._decode leaves to Pillow, or without it. Gives
    too the bytes of an open file once they have been read whole, for Pillow to read
    from in its turn."""
    try:
        from tavrine import _decode
    except ImportError:  # built where libjpeg or libpng was missing
        return None, data
    if stream is not None:
        with decoding_errors():
            head = stream.read(8)
            stream.seek(0)
            if not head.startswith(JPEG_PNG_STARTS):
                return None, None
            # A regular file is read whole within the bound a stream is held to; one
            # beyond it is left to Pillow, which reads only what it needs.
            data = _read_capped(stream, _stream_cap(max_pixels))
            stream.seek(0)
    if data is None or not data.startswith(JPEG_PNG_STARTS):
        return None, data
    with decoding_errors():
        stored = _decode.probe(data)
    if stored is None:
        return None, data
    width, height, orientation = stored
    if max_pixels and width * height > max_pixels:
        raise TooManyPixelsError(width, height, max_pixels)
    return JpegPngFile(data, width, height, orientation), data


# The first bytes of the files tavrine._decode reads.
JPEG_PNG_STARTS = (b"\xff\xd8\xff", b"\x89PNG\r\n\x1a\n")


def open_file(
    stream: BinaryIO | None, data: bytes | None, max_pixels: int | None
) -> tuple[Image.Image, Callable[[], Image.Image], BinaryIO | None]:
    """Opens the file open_source gave, reading no more than its header, and refuses it
    when it has more than `max_pixels` pixels. Gives the image, a way to open it afresh,
    and the file they read from, which the caller closes (None when the source was read
    into memory). Pillow is imported only now, as it is optional."""
    try:
        from PIL import Image
    except ImportError:
        if stream is not None:
            stream.close()
        raise needs_pillow("reading image files") from None
    if data is None:
        assert stream is not None
        opened = stream

        def opener() -> Image.Image:
            opened.seek(0)
            head = opened.read(16)
            return _opened_by_its_plugin(opened, head) or Image.open(opened)
    else:
        if stream is not None:  # read whole already: Pillow reads the bytes
            stream.close()
            stream = None
        whole = data

        def opener() -> Image.Image:
            stream = io.BytesIO(whole)
            return _opened_by_its_plugin(stream, whole[:16]) or Image.open(stream)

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


def _opened_by_its_plugin(stream: BinaryIO, head: bytes) -> Image.Image | None:
    """The image in `stream`, opened by the one plugin for the format its first bytes
    `head` say; None for a format not in PLUGINS, a plugin that Pillow was built without
    or that refuses the file, for Image.open to try every plugin."""
    import importlib
    import struct

    from PIL import Image

    if head[:4] == b"RIFF" and head[8:12] == b"WEBP":
        plugin, kind = "WebPImagePlugin", "WEBP"
    else:
        plugin, kind = next(((p, k) for start, p, k in PLUGINS if head.startswith(start)), ("", ""))
    if not plugin:
        return None
    try:
        importlib.import_module(f"PIL.{plugin}")
        factory, accept = Image.OPEN[kind]
    except (ImportError, KeyError):
        return None
    accepted = accept(head) if accept is not None else True
    if not accepted or isinstance(accepted, str):  # WebP's says why it cannot, as a string
        return None
    stream.seek(0)
    try:
        return factory(stream, "")
    except (SyntaxError, IndexError, TypeError, struct.error):  # what Image.open tries past
        stream.seek(0)
        return None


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
    the bound of the pixel limit or, with none, of the largest picture the encoder takes."""
    limit = max_pixels if max_pixels and max_pixels <= MAX_ENCODED_PIXELS else None
    cap = _stream_cap(max_pixels)
    with decoding_errors():
        if isinstance(source, str | os.PathLike):
            with open(source, "rb") as stream:
                data = _read_capped(stream, cap)
        else:
            data = _read_capped(source, cap)
    if data is None and limit is not None:
        raise TooLargeInputError(cap)
    if data is None:
        raise ImageError(f"more than {cap:,} bytes, more than any picture the encoder takes")
    return data


def _stream_cap(max_pixels: int | None) -> int:
    """The most bytes a stream is read to, by the pixel limit or, with none or one above
    what the encoder takes, by the largest picture the encoder takes."""
    limit = max_pixels if max_pixels and max_pixels <= MAX_ENCODED_PIXELS else None
    return (limit or MAX_ENCODED_PIXELS) * STREAM_BYTES_A_PIXEL + HEADER_ROOM


def _read_capped(stream: BinaryIO, cap: int) -> bytes | None:
    """Everything from `stream`; None, once more than `cap` bytes are read, read no
    further."""
    chunks: list[bytes] = []
    taken = 0
    while True:
        chunk = stream.read(min(READ_CHUNK, cap + 1 - taken))
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)
        taken += len(chunk)
        if taken > cap:
            return None


class TooLargeInputError(TooManyPixelsError):
    """A stream larger than any picture within the pixel limit would be."""

    def __init__(self, cap: int) -> None:
        self.limit = cap
        ImageError.__init__(self, f"more than {cap:,} bytes, more than a picture within the limit")


@contextmanager
def decoding_errors() -> Iterator[None]:
    """The decoders' errors for files, as the reasons the command prints in one line.
    Pillow is not imported for it: an error of Pillow's comes only once it is."""
    try:
        yield
    except FileNotFoundError as missing:
        # As open() says it, with the path: the command shows it as "no such file".
        raise FileNotFoundError(missing.errno, missing.strerror, missing.filename) from None
    except IsADirectoryError:
        raise ImageError("is a directory") from None
    except PermissionError:
        raise ImageError("permission denied") from None
    except (ImageError, MemoryError):
        raise
    except Exception as error:  # Pillow's decoders raise many kinds for damaged files
        if _unidentified(error):
            raise ImageError("not an image format Pillow can read") from None
        if isinstance(error, OSError) and error.errno is not None:  # reading failed: EIO...
            raise ImageError(f"cannot read: {error.strerror or error}") from None
        raise ImageError(f"cannot decode: {error}") from None


def _unidentified(error: Exception) -> bool:
    """Whether `error` is Pillow's for a file of no format it knows."""
    import sys

    pil: Any = sys.modules.get("PIL")
    return pil is not None and isinstance(error, pil.UnidentifiedImageError)


_pillow_limit_lock = threading.Lock()
# tavrine's calls into Pillow under way, on any thread, and the limit they lifted.
_lifted = 0
_saved_limit: int | None = None


@contextmanager
def pillow_limit_lifted() -> Iterator[None]:
    """Lifts Pillow's own decompression-bomb check while tavrine opens and decodes.

    Pillow warns, in several lines naming its own source, above MAX_IMAGE_PIXELS, and
    refuses above twice that; open_file has already held the picture to the caller's
    limit, which may be higher. Pillow reads its limit from a module global, and checks
    it again at each GIF frame, so tavrine lifts it while any of its own calls into
    Pillow is under way and puts it back as the last one ends: a grid's cells are decoded
    on several threads at once, which one lifting at a time would take in turn.
    """
    global _lifted, _saved_limit
    from PIL import Image

    with _pillow_limit_lock:
        if not _lifted:
            _saved_limit = Image.MAX_IMAGE_PIXELS
            Image.MAX_IMAGE_PIXELS = None
        _lifted += 1
    try:
        yield
    finally:
        with _pillow_limit_lock:
            _lifted -= 1
            if not _lifted:
                Image.MAX_IMAGE_PIXELS = _saved_limit
