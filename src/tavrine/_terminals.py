"""The terminals known by name: one table, from the name a terminal answers XTVERSION with,
or else from the environment it sets, to the way of drawing taken in it.

What a terminal answers (sixel in its device attributes, kitty's graphics query) says
what it draws, and `_terminal` reads it. This table is for what no answer says: iTerm2's
inline images have no query, some terminals draw better in another of the ways they
speak, and a terminal asked nothing (a preview) or silent has only its environment.
"""

from __future__ import annotations

import os
from collections import namedtuple


class Known(
    namedtuple(
        "Known",
        "name way first names environment placeholders",
        defaults=(False, (), (), None),
    )
):
    """One known terminal. (A named tuple: a preview, which reads this table, imports
    nothing as slow as dataclasses or typing.) Only its name and way need giving."""

    __slots__ = ()
    name: str
    way: str
    """The way taken in it when nothing it answered says otherwise: all it is known by is
    its name or its environment."""
    first: bool
    """Whether `way` goes before the ways its answers offer: the terminal draws it
    better than those. False by default."""
    names: tuple[str, ...]
    """Its name as XTVERSION gives it (the word before the version)."""
    environment: tuple[tuple[str, str | None], ...]
    """Variables it sets, with their value, or None for any value."""
    placeholders: tuple[int, ...] | None
    """The first version that draws kitty's Unicode placeholders, as XTVERSION gives it;
    () for every version; None for none."""


# Every row gives its sources. The variables are searched in order of how surely they
# name the terminal the program runs in: TERM, then TERM_PROGRAM, which a terminal started
# from another sets anew; then the others, which anything started from a terminal inherits
# (another terminal too), but which are what names the terminal beyond tmux.
KNOWN = (
    # kitty's own documentation: TERM=xterm-kitty (its `term` option's default) and, in
    # every window, KITTY_WINDOW_ID and KITTY_PID, which tmux keeps; chafa's and yazi's
    # tables. XTVERSION "kitty(0.26.5)", measured here. Unicode placeholders from 0.28.0
    # (its graphics protocol's documentation).
    Known(
        "kitty", "kitty", names=("kitty",),
        environment=(("TERM", "xterm-kitty"), ("KITTY_WINDOW_ID", None), ("KITTY_PID", None)),
        placeholders=(0, 28),
    ),
    # Ghostty's source (TERM=xterm-ghostty, TERM_PROGRAM=ghostty, XTVERSION "ghostty
    # <version>"); GHOSTTY_RESOURCES_DIR from yazi's table. kitty's protocol only, with
    # Unicode placeholders in every release: they came before 1.0 (ghostty-org/ghostty
    # #2015), and yazi draws with them there (sxyazi/yazi#1427).
    Known(
        "Ghostty", "kitty", names=("ghostty",),
        environment=(("TERM", "xterm-ghostty"), ("TERM_PROGRAM", "ghostty"),
                     ("GHOSTTY_RESOURCES_DIR", None)),
        placeholders=(),
    ),
    # iTerm2: TERM_PROGRAM=iTerm.app and LC_TERMINAL=iTerm2, which ssh passes on (chafa's
    # table), ITERM_SESSION_ID (yazi's), XTVERSION "iTerm2 <version>". Its inline images
    # are its own and lossless, over its sixel: timg and yazi take them first.
    Known(
        "iTerm2", "iterm2", first=True, names=("iTerm2",),
        environment=(("TERM_PROGRAM", "iTerm.app"), ("LC_TERMINAL", "iTerm2"),
                     ("ITERM_SESSION_ID", None)),
    ),
    # WezTerm: TERM_PROGRAM=WezTerm and WEZTERM_EXECUTABLE (chafa's and yazi's tables),
    # XTVERSION "WezTerm <version>". timg records its sixel cursor placement as broken,
    # and timg and yazi take iTerm2's inline images first.
    Known(
        "WezTerm", "iterm2", first=True, names=("WezTerm",),
        environment=(("TERM_PROGRAM", "WezTerm"), ("WEZTERM_EXECUTABLE", None)),
    ),
    # mintty: TERM_PROGRAM=mintty (chafa's table); it draws sixel too, which it says.
    Known("mintty", "iterm2", names=("mintty",), environment=(("TERM_PROGRAM", "mintty"),)),
    # Warp: TERM_PROGRAM=WarpTerminal; chafa's table gives it kitty's protocol.
    Known("Warp", "kitty", environment=(("TERM_PROGRAM", "WarpTerminal"),)),
    # Konsole: KONSOLE_VERSION (chafa's table: sixel from 22.04), XTVERSION "Konsole
    # <version>"; it answers kitty's query too.
    Known("Konsole", "sixel", names=("Konsole",), environment=(("KONSOLE_VERSION", None),)),
    # Windows Terminal 1.22+: WT_SESSION (yazi's table; sixel since 1.22,
    # microsoft/terminal#17504). It does not answer XTVERSION.
    Known("Windows Terminal", "sixel", environment=(("WT_SESSION", None),)),
    # Rio: TERM=rio and TERM_PROGRAM=rio (chafa's and yazi's tables), XTVERSION "Rio
    # <version>".
    Known("Rio", "sixel", names=("Rio",), environment=(("TERM", "rio"), ("TERM_PROGRAM", "rio"))),
    # foot: TERM=foot, foot-direct or foot-extra (chafa's and yazi's tables), XTVERSION
    # "foot(<version>)".
    Known(
        "foot", "sixel", names=("foot",),
        environment=(("TERM", "foot"), ("TERM", "foot-direct"), ("TERM", "foot-extra")),
    ),
    # VS Code: TERM_PROGRAM=vscode (yazi's table), XTVERSION "xterm.js(<version>)". It
    # draws sixel only with terminal.integrated.enableImages on (xtermjs/xterm.js#5842),
    # which its device attributes say and its environment does not.
    Known("VS Code", "blocks", names=("xterm.js",), environment=(("TERM_PROGRAM", "vscode"),)),
    # GNOME Terminal and the other VTE terminals: VTE_VERSION (chafa's table), XTVERSION
    # "VTE(<version>)". Sixel only in builds that turn it on, which their device
    # attributes say; VTE's default build has none.
    Known("VTE", "blocks", names=("VTE",), environment=(("VTE_VERSION", None),)),
)  # fmt: skip

# The variables a terminal sets for itself, searched first, in this order; then the rest.
OWN_VARIABLES = ("TERM", "TERM_PROGRAM")


def by_name(name: str | None) -> Known | None:
    """The terminal that answered XTVERSION with `name`."""
    return next((known for known in KNOWN if name in known.names), None)


def in_screen() -> bool:
    """Whether the program runs in GNU screen, with no tmux inside it: screen sets STY, and
    TERM to screen or screen.<the outer terminal's> (which ssh passes on, STY not). tmux
    sets TERM=screen too, and TMUX, which decides: a tmux inside screen is the one the
    program writes to."""
    environ = os.environ
    if environ.get("TMUX"):
        return False
    return bool(environ.get("STY")) or environ.get("TERM", "").startswith("screen")


def by_environment(*, beyond_multiplexer: bool = False) -> Known | None:
    """The terminal the environment names. Inside tmux (TMUX set) or GNU screen the
    environment names the terminal beyond the multiplexer, which only what goes through
    its passthrough reaches: it counts only with `beyond_multiplexer`."""
    environ = os.environ
    if (environ.get("TMUX") or in_screen()) and not beyond_multiplexer:
        return None
    rules = [(variable, value, known) for known in KNOWN for variable, value in known.environment]
    rules.sort(key=lambda rule: _rank(rule[0]))
    for variable, value, known in rules:
        found = environ.get(variable)
        if found and (value is None or found == value):
            return known
    return None


def known(name: str | None, *, beyond_multiplexer: bool = False) -> Known | None:
    """The terminal by the name it answered XTVERSION with, when it gave one; else by its
    environment (`by_environment`). A terminal that named itself is known by that name
    alone: what it inherited says nothing more."""
    if name is not None:
        return by_name(name)
    return by_environment(beyond_multiplexer=beyond_multiplexer)


def draws_placeholders(found: Known, version: str | None) -> bool:
    """Whether the terminal draws kitty's Unicode placeholders at `version` (None: not
    known, which only a terminal that draws them in every version gets past)."""
    since = found.placeholders
    if since is None:
        return False
    if not since:
        return True
    # The version's leading numbers: 0.28.0, or 0.28 of "0.28.0-dev".
    numbers = []
    for part in (version or "").split("."):
        if not part.isdigit():
            break
        numbers.append(int(part))
    return bool(numbers) and tuple(numbers) >= since


def environment_way(*, beyond_multiplexer: bool = False) -> str | None:
    """The way the environment names, for a terminal asked nothing or silent."""
    found = by_environment(beyond_multiplexer=beyond_multiplexer)
    return None if found is None else found.way


def _rank(variable: str) -> int:
    return OWN_VARIABLES.index(variable) if variable in OWN_VARIABLES else len(OWN_VARIABLES)
