"""Sixel images for terminals: PIL images, arrays and RGB buffers to sixel streams."""

from tavrine._display import show
from tavrine._encode import encode, encode_rgb
from tavrine._terminal import Terminal, terminal

__all__ = ["Terminal", "encode", "encode_rgb", "show", "terminal"]


def load_ipython_extension(ipython: object) -> None:
    """`%load_ext tavrine`: in terminal IPython, PIL images and matplotlib figures print
    as pictures. IPython is imported only now, so that `import tavrine` stays light."""
    from tavrine import _ipython

    _ipython.load_ipython_extension(ipython)


def unload_ipython_extension(ipython: object) -> None:
    from tavrine import _ipython

    _ipython.unload_ipython_extension(ipython)
