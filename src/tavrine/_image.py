"""Any input to RGB pixels: files, PIL images, arrays and the demo picture, at the size
they will be shown at, with alpha composited over a background."""

from __future__ import annotations

import io
import os
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, BinaryIO

from tavrine import _demo

if TYPE_CHECKING:
    from PIL import Image

Colour = tuple[int, int, int]
Size = tuple[int, int]

PROG = "tavrine"


class ImageError(Exception):
    """A picture that cannot be shown, with the reason for the one-line message."""


@dataclass(frozen=True)
class Frame:
    """One frame of a picture: packed RGB pixels and how long it stays, in seconds."""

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

    def still(self, size: Size, background: Colour) -> bytes:
        """Packed RGB pixels of the first frame at `size`."""
        raise NotImplementedError

    def frames(self, size: Size, background: Colour) -> Iterator[Frame]:
        """Every frame once, at `size`."""
        yield Frame(self.still(size, background), *size, 0.0)


class DemoPicture(Picture):
    """The built-in demo picture, drawn by code at whatever size it is shown at."""

    size = (_demo.WIDTH, _demo.HEIGHT)

    def still(self, size: Size, background: Colour) -> bytes:
        return _demo.demo_rgb(*size)


class PILPicture(Picture):
    def __init__(self, image: Image.Image) -> None:
        self.image = image
        self.size = image.size
        self.animated = getattr(image, "n_frames", 1) > 1
        loop = image.info.get("loop")
        self.loops = loop if isinstance(loop, int) else None

    def _rgb(self, frame: Image.Image, size: Size, background: Colour) -> bytes:
        from PIL import Image

        rgb = pil_to_rgb(frame, background)
        if rgb.size != size:
            rgb = rgb.resize(size, Image.Resampling.LANCZOS)
        return rgb.tobytes()

    def still(self, size: Size, background: Colour) -> bytes:
        self.image.seek(0)
        return self._rgb(self.image, size, background)

    def frames(self, size: Size, background: Colour) -> Iterator[Frame]:
        for index in range(getattr(self.image, "n_frames", 1)):
            self.image.seek(index)
            duration = self.image.info.get("duration", 100) / 1000
            yield Frame(self._rgb(self.image, size, background), *size, duration)


class ArrayPicture(Picture):
    def __init__(self, array: Any) -> None:
        self.array = array
        _, width, height = array_to_rgb(array, (0, 0, 0))
        self.size = (width, height)

    def still(self, size: Size, background: Colour) -> bytes:
        from PIL import Image

        pixels, width, height = array_to_rgb(self.array, background)
        if (width, height) == size:
            return pixels
        image = Image.frombytes("RGB", (width, height), pixels)
        return image.resize(size, Image.Resampling.LANCZOS).tobytes()


def open_picture(source: Any) -> Picture:
    """A picture from a path, a binary file, a PIL image, an array, or None for the demo."""
    if source is None:
        return DemoPicture()
    pil_image = _pil_image_module()
    if pil_image is not None and isinstance(source, pil_image.Image):
        return PILPicture(source)
    if isinstance(source, str | os.PathLike) or hasattr(source, "read"):
        return PILPicture(load_image(source))
    return ArrayPicture(source)


def _pil_image_module() -> Any:
    import sys

    return sys.modules.get("PIL.Image")


def load_image(source: str | os.PathLike[str] | BinaryIO) -> Image.Image:
    """Opens and decodes the first frame; Pillow is imported only now, as it is optional."""
    try:
        from PIL import Image, UnidentifiedImageError
    except ImportError:
        raise ImageError(f"reading image files needs Pillow: pip install '{PROG}[image]'") from None
    try:
        if not isinstance(source, str | os.PathLike):
            # Pipes cannot seek, and Pillow seeks while it identifies the format.
            source = io.BytesIO(source.read())
        image = Image.open(source)
        image.seek(0)
        image.load()
    except FileNotFoundError:
        raise ImageError("no such file") from None
    except IsADirectoryError:
        raise ImageError("is a directory") from None
    except PermissionError:
        raise ImageError("permission denied") from None
    except UnidentifiedImageError:
        raise ImageError("not an image format Pillow can read") from None
    except Exception as error:  # Pillow's decoders raise many kinds for damaged files
        raise ImageError(f"cannot decode: {error}") from None
    return image


def check_background(background: Colour) -> Colour:
    if len(background) != 3 or not all(isinstance(c, int) and 0 <= c <= 255 for c in background):
        raise ValueError(f"background must be three integers from 0 to 255, not {background!r}")
    return background


def pil_to_rgb(image: Image.Image, background: Colour) -> Image.Image:
    from PIL import Image

    background = check_background(background)
    has_alpha = image.mode in ("RGBA", "RGBa", "LA", "La", "PA") or ("transparency" in image.info)
    if not has_alpha:
        return image.convert("RGB")
    rgba = image.convert("RGBA")
    under = Image.new("RGBA", rgba.size, (*background, 255))
    return Image.alpha_composite(under, rgba).convert("RGB")


def array_to_rgb(array: Any, background: Colour) -> tuple[bytes, int, int]:
    try:
        import numpy as np
    except ImportError:
        raise TypeError(
            f"encode() takes a PIL image or an array, not {type(array).__name__}"
            " (arrays need numpy installed)"
        ) from None
    background = check_background(background)
    pixels = np.asarray(array)
    if pixels.dtype != np.uint8:
        raise ValueError(f"array must hold uint8 values, not {pixels.dtype}")
    if pixels.ndim == 2:
        pixels = np.repeat(pixels[:, :, np.newaxis], 3, axis=2)
    elif pixels.ndim != 3 or pixels.shape[2] not in (3, 4):
        raise ValueError(
            "array must be height x width x 3 (RGB), height x width x 4 (RGBA)"
            f" or height x width (greyscale), not {' x '.join(map(str, pixels.shape))}"
        )
    if pixels.shape[2] == 4:
        alpha = pixels[:, :, 3:].astype(np.uint16)
        colour = pixels[:, :, :3].astype(np.uint16)
        under = np.array(background, dtype=np.uint16)
        pixels = ((colour * alpha + under * (255 - alpha) + 127) // 255).astype(np.uint8)
    height, width = pixels.shape[:2]
    return np.ascontiguousarray(pixels).tobytes(), width, height
