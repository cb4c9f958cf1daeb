"""Sixel images for terminals: PIL images, arrays and RGB buffers to sixel streams."""

# `import tavrine` comes first in every run of the command, `--version` included, so the
# names below are imported when first used, not here (PEP 562): the extension, the
# terminal and the image modules cost more to import than the command needs to start.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from tavrine._encode import encode, encode_rgb
    from tavrine._pictures.bounds import ImageError
    from tavrine._show import demo, show
    from tavrine._terminal import Terminal, terminal

    __version__: str

__all__ = [
    "ImageError",
    "Terminal",
    "__version__",
    "demo",
    "encode",
    "encode_rgb",
    "show",
    "terminal",
]

_HOMES = {
    "ImageError": "tavrine._pictures.bounds",
    "Terminal": "tavrine._terminal",
    "demo": "tavrine._show",
    "encode": "tavrine._encode",
    "encode_rgb": "tavrine._encode",
    "show": "tavrine._show",
    "terminal": "tavrine._terminal",
}


def __getattr__(name: str) -> object:
    if name == "__version__":
        from tavrine.cli import installed_version

        globals()[name] = version = installed_version()
        return version
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module 'tavrine' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(home), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))


def load_ipython_extension(ipython: object) -> None:
    """`%load_ext tavrine`: in terminal IPython, PIL images and matplotlib figures print
    as pictures. IPython is imported only now, so that `import tavrine` stays light."""
    from tavrine import _ipython

    _ipython.load_ipython_extension(ipython)


def unload_ipython_extension(ipython: object) -> None:
    from tavrine import _ipython

    _ipython.unload_ipython_extension(ipython)
