"""ranger 1.9.3 previews pictures with the tavrine command in sixel terminals.

Put this file in ~/.config/ranger/plugins/ and, in ~/.config/ranger/rc.conf:

    set preview_images true
    set preview_images_method sixel

ranger 1.9.3 knows no sixel way of previewing, and its text previews drop escapes, so
this adds one: ranger hands it the preview pane's place and size in cells, and the
command draws the picture there on the terminal, putting the cursor back.

Run as root, ranger turns file previews off after reading rc.conf, so there they stay
off; start it as

    ranger --cmd='set preview_files true' --cmd='set use_preview_script true'

or type those two commands in it.
"""

import subprocess

from ranger.container import settings
from ranger.ext import img_display

if "sixel" not in settings.ALLOWED_VALUES["preview_images_method"]:
    settings.ALLOWED_VALUES["preview_images_method"].append("sixel")


@img_display.register_image_displayer("sixel")
class TavrineImageDisplayer(img_display.ImageDisplayer):
    def draw(self, path, start_x, start_y, width, height):
        command = ["tavrine", "--at", f"{start_x},{start_y}", "--size", f"{width}x{height}"]
        with open("/dev/tty", "wb") as tty:
            subprocess.run([*command, "--clear", "--", path], stdout=tty, check=False)

    def clear(self, start_x, start_y, width, height):
        # ranger redraws its text over the pane, but the picture's pixels stay unless
        # their cells are erased.
        rows = (f"\x1b[{start_y + row + 1};{start_x + 1}H\x1b[{width}X" for row in range(height))
        with open("/dev/tty", "w") as tty:
            tty.write("\x1b7" + "".join(rows) + "\x1b8")
