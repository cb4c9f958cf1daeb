"""The picture types: a picture opened but not yet decoded, turned into pixels at the
size it is shown at: the demo, a JPEG or PNG file decoded by tavrine._decode, a PIL image
upright with its frames, an array."""

from __future__ import annotations

from collections import namedtuple
from collections.abc import Callable, Iterator
from contextlib import contextmanager

from tavrine import _demo
from tavrine._pictures.bounds import Colour, Size, needs_pillow
from tavrine._pictures.decode import JpegPngFile, decoding_errors, pillow_limit_lifted
from tavrine._pictures.modes import packed_pixels, pil_kept, pil_to_rgb
from tavrine._pictures.resize import REDUCING_GAP, resized_keeping_alpha

# typing is for the checker alone: importing it would slow every start of the command.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, BinaryIO

    from PIL import Image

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


class Frame(namedtuple("Frame", "pixels width height duration")):
    """One frame of a picture: packed RGB (or RGBA) pixels and how long it stays, in
    seconds."""

    __slots__ = ()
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

    def still(self, size: Size, background: Colour | None, reducing: str = "LANCZOS") -> bytes:
        """Packed RGB pixels of the first frame at `size`, alpha composited over
        `background`; with None, packed RGBA when the picture has alpha, for a terminal
        that composites it itself. A picture reduced to `size` is reduced with the
        Pillow filter `reducing` names (the way's `reducing`)."""
        raise NotImplementedError

    def frames(
        self, size: Size, background: Colour | None, reducing: str = "LANCZOS"
    ) -> Iterator[Frame]:
        """Every frame once, at `size`, as `still` makes them."""
        yield Frame(self.still(size, background, reducing), *size, 0.0)


class DemoPicture(Picture):
    """The built-in demo picture, drawn by code at whatever size it is shown at."""

    size = (_demo.WIDTH, _demo.HEIGHT)

    def still(self, size: Size, background: Colour | None, reducing: str = "LANCZOS") -> bytes:
        return _demo.demo_rgb(*size)


class JpegPngPicture(Picture):
    """A JPEG or PNG file decoded by tavrine._decode, without Pillow, to the pixels
    PILPicture would give: upright, reduced by the DCT or a whole factor and then
    resized, alpha kept or composited. `stream`, the regular file the bytes were read
    from, is read again for each decoding after the first, so that a picture drawn once
    holds no copy of its file while its pixels are encoded (a 24-megapixel PNG's is
    tens of megabytes); without it (a pipe, standard input) the bytes are kept."""

    def __init__(self, file: JpegPngFile, stream: BinaryIO | None = None) -> None:
        self.stream = stream
        # None once let go, for the stream to be read afresh.
        self.data: bytes | None = file.data
        swapped = file.orientation in (5, 6, 7, 8)
        self.size = (file.height, file.width) if swapped else (file.width, file.height)

    def still(self, size: Size, background: Colour | None, reducing: str = "LANCZOS") -> bytes:
        from tavrine import _decode

        with decoding_errors():
            data = self.data
            if data is None:
                assert self.stream is not None  # the bytes are kept when there is none
                self.stream.seek(0)
                data = self.stream.read()
            if self.stream is not None:
                self.data = None
            return _decode.decode(data, *size, background, reducing, REDUCING_GAP)


class PILPicture(Picture):
    """A PIL image, upright by its EXIF orientation. `opener`, for a still picture from a
    file, gives a fresh undecoded copy for each decoding after the first: the image
    itself serves the first and is then let go, so that a picture drawn once holds no
    decoded copy while its pixels are encoded, and a JPEG is decoded at reduced size for
    each size asked. Without it (an animation, a PIL image given) the image itself is
    decoded and kept, and nothing of it changes but its current frame."""

    def __init__(self, image: Image.Image, opener: Callable[[], Image.Image] | None = None) -> None:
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
        # An animation's frames are read from the one image, in turn.
        self.opener = None if self.animated else opener
        # None once let go, for the opener to open afresh.
        self.image: Image.Image | None = image

    @contextmanager
    def _opened(self) -> Iterator[Image.Image]:
        if self.opener is None:
            assert self.image is not None  # kept when there is no opener
            yield self.image
            return
        image, self.image = self.image, None
        yield image if image is not None else self.opener()

    def _stored_size(self, size: Size) -> Size:
        return (size[1], size[0]) if self.swapped else size

    def _pixels(
        self, frame: Image.Image, size: Size, background: Colour | None, reducing: str
    ) -> bytes:
        from PIL import Image

        stored = self._stored_size(size)
        shown = pil_to_rgb(frame, background) if background is not None else pil_kept(frame)
        if shown.size != stored:
            shown = resized_keeping_alpha(shown, stored, reducing)
        if self.transpose:
            shown = shown.transpose(Image.Transpose[self.transpose])
        return packed_pixels(shown)

    def still(self, size: Size, background: Colour | None, reducing: str = "LANCZOS") -> bytes:
        with decoding_errors(), pillow_limit_lifted(), self._opened() as image:
            if self.opener is not None and image.format in ("JPEG", "MPO"):
                # JPEG decodes straight to 1/2, 1/4 or 1/8 of its size: a 24-megapixel
                # photo shown 720 wide never exists at full size.
                width, height = self._stored_size(size)
                image.draft(None, (width * REDUCING_GAP, height * REDUCING_GAP))
            image.seek(0)
            return self._pixels(image, size, background, reducing)

    def frames(
        self, size: Size, background: Colour | None, reducing: str = "LANCZOS"
    ) -> Iterator[Frame]:
        if not self.animated:
            yield Frame(self.still(size, background, reducing), *size, 0.0)
            return
        image = self.image
        assert image is not None  # an animation keeps its image
        with decoding_errors():
            for index in range(getattr(image, "n_frames", 1)):
                # Pillow gives each GIF, APNG and WebP frame whole, its predecessors'
                # disposal and blending applied; WebP tells the duration only once the
                # frame is loaded. The limit is lifted for each frame alone, never while
                # the caller holds a frame.
                with pillow_limit_lifted():
                    image.seek(index)
                    image.load()
                    duration = frame_duration(image)
                    pixels = self._pixels(image, size, background, reducing)
                yield Frame(pixels, *size, duration)


class ArrayPicture(Picture):
    """An array or a tensor, taken once as height x width x 3 (RGB) or x 4 (RGBA) uint8."""

    def __init__(self, array: Any, channels: str | None = None) -> None:
        # The arrays' module is imported with the first array: a file never needs it.
        from tavrine._pictures.arrays import array_pixels

        self.pixels = array_pixels(array, channels)
        height, width = self.pixels.shape[:2]
        if not (width and height):
            raise ValueError(f"the picture has no pixels: {width} x {height}")
        self.size = (width, height)

    def still(self, size: Size, background: Colour | None, reducing: str = "LANCZOS") -> bytes:
        from tavrine._pictures.arrays import composite_array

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
            raise needs_pillow("scaling an array") from None
        image = Image.frombytes(mode, self.size, shown.tobytes())
        return resized_keeping_alpha(image, size, reducing).tobytes()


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
