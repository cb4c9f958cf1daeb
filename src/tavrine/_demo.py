"""The built-in demo picture: a colour wheel over gradients, drawn by code."""

from __future__ import annotations

import colorsys
import math

WIDTH, HEIGHT = 480, 270


def demo_rgb(width: int = WIDTH, height: int = HEIGHT) -> bytes:
    """Packed RGB pixels of the demo picture at the given size."""
    cx, cy = width / 2, height / 2
    radius = min(width, height) * 0.42
    rows = []
    for y in range(height):
        row = bytearray(width * 3)
        for x in range(width):
            dx, dy = x - cx, y - cy
            distance = math.hypot(dx, dy)
            if distance <= radius:
                hue = (math.atan2(-dy, dx) / math.tau) % 1.0
                r, g, b = colorsys.hsv_to_rgb(hue, distance / radius, 1.0)
            else:
                # Rainbow hues across, fading to grey from top to bottom.
                r, g, b = colorsys.hsv_to_rgb(x / width, 1.0 - y / height, 0.35 + 0.5 * y / height)
            row[x * 3 : x * 3 + 3] = bytes((round(r * 255), round(g * 255), round(b * 255)))
        rows.append(bytes(row))
    return b"".join(rows)
