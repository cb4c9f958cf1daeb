"""Reads the sanitizer logs of a test run and fails on anything that is the modules'.

AddressSanitizer and UndefinedBehaviorSanitizer errors fail wherever they are. Leak
reports fail only when a leaked block was allocated with tavrine_ext, the band writer
(tavrine/_bands), the text cells' chooser (tavrine/_cells), the JPEG and PNG decoder
(tavrine/_decode, whose frames are below any of libjpeg's or libpng's) or libsixel on the
stack: the interpreter keeps much of what it allocates until the process ends, and
LeakSanitizer reports all of that too.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

OWN_FRAMES = re.compile(r"tavrine_ext|_bands|_cells|_decode|libsixel")
ERROR = re.compile(r"ERROR: AddressSanitizer|runtime error:")


def findings(log: Path) -> list[str]:
    text = log.read_text(errors="replace")
    found = [line for line in text.splitlines() if ERROR.search(line)]
    for block in text.split("\n\n"):
        if block.lstrip().startswith(("Direct leak", "Indirect leak")) and OWN_FRAMES.search(block):
            found.append(block.strip())
    return found


def main(log_dir: str) -> int:
    logs = sorted(Path(log_dir).glob("*"))
    bad = {log: found for log in logs if (found := findings(log))}
    for log, found in bad.items():
        print(f"{log}:", *found, sep="\n", file=sys.stderr)
    print(f"sanitizer logs: {len(logs)} read, {len(bad)} with findings in the modules")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
