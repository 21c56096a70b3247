#!/usr/bin/env python3
"""Draws the program's two pictures: ic.ico (an envelope) and wx.jpg (a thank-you card), and the
same envelope for the desktop's icon theme (icons/): PNG files at 48 (the theme's least), 64, 128
and 256 pixels, and an SVG drawn with the same shapes for every other size.

The icon is written byte by byte: one 64x64 image, 32 bits per pixel, an uncompressed
DIB with alpha and its AND mask, 16958 bytes in all. The card is drawn by ImageMagick
(`convert`) as a baseline JPEG of 436x466 with three components.
Run from anywhere: python3 resources/make_pictures.py
"""
import math
import os
import struct
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIZE = 64


def coverage(dist, pixel=1.0):
    """Anti-aliased coverage of a pixel of this width whose centre lies `dist` inside an edge."""
    return max(0.0, min(1.0, dist / pixel + 0.5))


def rounded_rect(x, y, left, top, right, bottom, radius):
    """Signed distance from (x, y) into a rounded rectangle (positive inside)."""
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return radius - math.hypot(x - cx, y - cy)


def segment(x, y, ax, ay, bx, by):
    """Distance from (x, y) to the segment from a to b."""
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy)


def over(dst, src, alpha):
    """Composites the colour src over dst (premultiplied-free RGBA floats)."""
    r, g, b, a = dst
    out_a = alpha + a * (1 - alpha)
    if out_a == 0:
        return (0.0, 0.0, 0.0, 0.0)
    mix = lambda s, d: (s * alpha + d * a * (1 - alpha)) / out_a
    return (mix(src[0], r), mix(src[1], g), mix(src[2], b), out_a)


def icon_pixel(x, y, pixel=1.0):
    """The envelope in a 64x64 grid; (x, y) and the pixel's width in that grid's units."""
    px = (0.0, 0.0, 0.0, 0.0)
    # a round blue tile, lighter at the top
    tile = coverage(rounded_rect(x, y, 2, 2, 62, 62, 12), pixel)
    shade = y / SIZE
    px = over(px, (0.16 + 0.1 * (1 - shade), 0.45 + 0.15 * (1 - shade), 0.85, 1), tile)
    # the envelope's white body
    body = coverage(rounded_rect(x, y, 11, 18, 53, 47, 3), pixel)
    px = over(px, (1, 1, 1, 1), body)
    # its flap, drawn as two blue strokes meeting in the middle
    stroke = min(segment(x, y, 13, 21, 32, 35), segment(x, y, 51, 21, 32, 35))
    px = over(px, (0.16, 0.45, 0.85, 1), coverage(1.4 - stroke, pixel) * body)
    # a small red dot: a mail has arrived
    dot = coverage(7 - math.hypot(x - 50, y - 16), pixel)
    px = over(px, (0.93, 0.26, 0.21, 1), dot)
    return px


def write_icon(path):
    rows = []
    for y in reversed(range(SIZE)):  # a DIB is stored bottom-up
        row = bytearray()
        for x in range(SIZE):
            r, g, b, a = icon_pixel(x + 0.5, y + 0.5)
            row += bytes((round(b * 255), round(g * 255), round(r * 255), round(a * 255)))
        rows.append(bytes(row))
    pixels = b"".join(rows)
    mask = bytes(SIZE * SIZE // 8)  # all zero: the alpha channel decides
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = header + pixels + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 22)
    with open(path, "wb") as f:
        f.write(directory + image)


def write_png(path, size):
    scale = SIZE / size
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # no filter
        for x in range(size):
            r, g, b, a = icon_pixel((x + 0.5) * scale, (y + 0.5) * scale, scale)
            raw += bytes((round(r * 255), round(g * 255), round(b * 255), round(a * 255)))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data
                                + struct.pack(">I", zlib.crc32(kind + data)))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def colour(r, g, b):
    return "#%02x%02x%02x" % (round(r * 255), round(g * 255), round(b * 255))


def write_svg(path):
    """icon_pixel's shapes as vectors, in its 64x64 grid."""
    top, bottom = colour(0.26, 0.60, 0.85), colour(0.16, 0.45, 0.85)
    blue, red = colour(0.16, 0.45, 0.85), colour(0.93, 0.26, 0.21)
    with open(path, "w") as f:
        f.write(f"""<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
  <defs>
    <linearGradient id="tile" x1="0" y1="0" x2="0" y2="64" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="{top}"/>
      <stop offset="1" stop-color="{bottom}"/>
    </linearGradient>
    <clipPath id="body"><rect x="11" y="18" width="42" height="29" rx="3"/></clipPath>
  </defs>
  <rect x="2" y="2" width="60" height="60" rx="12" fill="url(#tile)"/>
  <rect x="11" y="18" width="42" height="29" rx="3" fill="#ffffff"/>
  <polyline points="13,21 32,35 51,21" fill="none" stroke="{blue}" stroke-width="2.8"
            stroke-linecap="round" stroke-linejoin="round" clip-path="url(#body)"/>
  <circle cx="50" cy="16" r="7" fill="{red}"/>
</svg>
""")


def write_card(path):
    subprocess.run([
        "convert", "-size", "436x466", "gradient:#fff4e0-#ffd6c9",
        "-fill", "#fffdf8", "-stroke", "#e8a87c", "-strokewidth", "3",
        "-draw", "roundrectangle 28,28 408,438 24,24",
        "-stroke", "none", "-fill", "#e2574c",
        "-draw", "circle 193,150 193,110", "-draw", "circle 243,150 243,110",
        "-draw", "polygon 155,165 281,165 218,240",
        "-font", "WenQuanYi-Micro-Hei", "-fill", "#5a3e36",
        "-pointsize", "44", "-gravity", "north", "-annotate", "+0+270", "谢谢支持",
        "-pointsize", "24", "-fill", "#8a6a5e", "-annotate", "+0+336", "Thank you for your support!",
        "-pointsize", "18", "-annotate", "+0+378", "每一份心意都让它走得更远",
        "-colorspace", "sRGB", "-type", "TrueColor", "-interlace", "none",
        "-sampling-factor", "2x2", "-quality", "90", "-strip", path,
    ], check=True)


if __name__ == "__main__":
    write_icon(os.path.join(HERE, "ic.ico"))
    write_card(os.path.join(HERE, "wx.jpg"))
    os.makedirs(os.path.join(HERE, "icons"), exist_ok=True)
    for size in (48, 64, 128, 256):
        write_png(os.path.join(HERE, "icons", "lapsemail-%d.png" % size), size)
    write_svg(os.path.join(HERE, "icons", "lapsemail.svg"))
