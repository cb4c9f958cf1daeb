"""Sixel images for terminals: PIL images, arrays and RGB buffers to sixel streams."""

from tavrine._display import show
from tavrine._encode import encode, encode_rgb
from tavrine._terminal import Terminal, terminal

__all__ = ["Terminal", "encode", "encode_rgb", "show", "terminal"]
