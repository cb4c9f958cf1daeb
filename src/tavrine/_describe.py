"""What `tavrine --detect` prints: the terminal's facts, one a line, and the way of
drawing chosen for it."""

from __future__ import annotations

from typing import TYPE_CHECKING

from tavrine._messages import printable
from tavrine._ways import environment_mistake, requested

if TYPE_CHECKING:
    from tavrine._terminal import Terminal


def describe(t: Terminal, protocol: str | None = None) -> str:
    """What was learnt, one fact a line, as `tavrine --detect` prints it."""
    lines = [
        f"sixel: {_yes_no(t.sixel)}",
        f"size: {_known(t.columns)} columns, {_known(t.rows)} rows",
        f"window: {_pixels(t.window)}",
        f"cell: {_pixels(t.cell)}",
        f"colour registers: {_known(t.colors)}",
        f"largest picture: {_pixels(t.max_size)}",
        f"graphics area: {_pixels(t.area)}",
        "background: "
        + ("unknown" if t.background is None else "#{:02x}{:02x}{:02x}".format(*t.background)),
        f"tmux: {_yes_no(t.tmux)}",
    ]
    if t.tmux:
        passthrough = {True: "on", False: "off", None: "unknown"}[t.passthrough]
        hint = " (tavrine turns it on for the pane to draw)" if not t.passthrough else ""
        lines += [
            f"tmux passthrough: {passthrough}{hint}",
            f"tmux draws sixel itself: {_yes_no(t.tmux_sixel)}",
            # Whether kitty's pictures are drawn in Unicode placeholders, which tmux keeps.
            f"kitty placeholders: {_yes_no(t.placeholders)}",
        ]
    if t.screen:
        lines.append("GNU screen: yes (graphics through its passthrough)")
    name = "unknown" if t.name is None else " ".join(filter(None, (t.name, t.version)))
    # No answer to kitty's query from a terminal that answered the rest is a no; a tmux
    # without passthrough is not asked it.
    unasked = t.sixel is None or (t.tmux and t.passthrough is False)
    kitty = t.kitty or (None if unasked else False)
    # The way asked for is reported as chosen, by the option that asked it.
    source = "--protocol" if protocol not in (None, "auto") else "TAVRINE_PROTOCOL"
    mistake = environment_mistake() if protocol is None else None
    if mistake is not None:
        lines.append(f"TAVRINE_PROTOCOL ignored: {mistake}")
    asked = None if mistake is not None else requested(protocol)
    lines += [
        f"terminal: {name}",
        f"kitty graphics: {_yes_no(kitty)}",
        f"24-bit colour: {_yes_no(t.truecolor or t.direct_colour)}",
        f"ways: {'unknown' if t.silent else ', '.join(t.ways)}",
        f"chosen: {asked} ({source})"
        if asked
        else f"chosen: {t.way}" + (" (the terminal said nothing)" if t.silent else ""),
    ]
    # Whatever a terminal said (its name and version too) is shown with its control
    # characters escaped.
    return "\n".join(printable(line) for line in lines)


def _yes_no(value: bool | None) -> str:
    return "unknown" if value is None else "yes" if value else "no"


def _known(value: int | None) -> str:
    return "unknown" if value is None else str(value)


def _pixels(size: tuple[int, int] | None) -> str:
    return "unknown" if size is None else f"{size[0]} x {size[1]} pixels"
