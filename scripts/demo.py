"""Prints a colour wheel over a gradient, drawn by code, as sixel to the terminal."""

import colorsys
import math
import sys

import tavrine_ext

WIDTH, HEIGHT = 320, 200


def demo_picture() -> bytes:
    cx, cy, radius = WIDTH / 2, HEIGHT / 2, HEIGHT * 0.45
    data = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            dx, dy = x - cx, y - cy
            distance = math.hypot(dx, dy)
            if distance <= radius:
                hue = (math.atan2(dy, dx) / (2 * math.pi)) % 1.0
                r, g, b = colorsys.hsv_to_rgb(hue, distance / radius, 1.0)
            else:
                r, g, b = x / WIDTH, y / HEIGHT, 0.5
            data += bytes((int(r * 255), int(g * 255), int(b * 255)))
    return bytes(data)


sys.stdout.buffer.write(tavrine_ext.sixel_encode_bytes(demo_picture(), WIDTH, HEIGHT) + b"\n")
