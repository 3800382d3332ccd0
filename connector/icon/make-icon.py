#!/usr/bin/env python3
"""Makes tolvenar.ico from tolvenar.svg and the hand-tuned tolvenar-16.png and tolvenar-32.png.

    make-icon.py          writes tolvenar.ico beside this script
    make-icon.py --check  fails when tolvenar.ico is not what the sources give

Python's standard library only. 24, 48, 64, 128 and 256 px are drawn from the SVG's rectangles,
each edge moved onto the pixel grid so that the letters stay sharp; 16 and 32 px, where a pixel
is a tenth of a letter, come from the hand-drawn images as they are. Entries up to 128 px are
32-bit bitmaps, which every Windows loader reads; 256 px is a PNG, as Windows expects there.
"""

import math
import struct
import sys
import xml.etree.ElementTree as ET
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
SVG = HERE / "tolvenar.svg"
HAND_TUNED = {16: HERE / "tolvenar-16.png", 32: HERE / "tolvenar-32.png"}
ICO = HERE / "tolvenar.ico"
SIZES = (16, 24, 32, 48, 64, 128, 256)
UNITS = 256  # the SVG's view box
SUPERSAMPLE = 16  # per axis, on the pixels a rounded corner crosses


class IconError(Exception):
    pass


# ---- PNG -------------------------------------------------------------------------------------

def png_bytes(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\0" + bytes(rgba[y * size * 4:(y + 1) * size * 4]) for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def png_pixels(data, name):
    """Decodes an 8-bit, non-interlaced PNG (grey, RGB, palette, grey+alpha or RGBA) to RGBA."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise IconError(f"{name} : ce n’est pas une image PNG")
    pos, header, palette, alpha, idat = 8, None, b"", b"", b""
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = body
        elif kind == b"tRNS":
            alpha = body
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        raise IconError(f"{name} : en-tête PNG absent")
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        raise IconError(f"{name} : enregistre-la en PNG 8 bits par canal, sans entrelacement")
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + predictor) & 0xFF
            elif kind != 0:
                raise IconError(f"{name} : filtre PNG {kind} inconnu")
        rows.append(line)
        previous = line
    rgba = bytearray()
    for line in rows:
        for x in range(width):
            px = line[x * channels:(x + 1) * channels]
            if colour == 0:
                rgba += bytes((px[0], px[0], px[0], 255))
            elif colour == 2:
                rgba += px + b"\xff"
            elif colour == 3:
                i = px[0]
                rgba += palette[i * 3:i * 3 + 3] + bytes((alpha[i] if i < len(alpha) else 255,))
            elif colour == 4:
                rgba += bytes((px[0], px[0], px[0], px[1]))
            else:
                rgba += px
    return width, height, rgba


# ---- The drawing, read from the SVG ----------------------------------------------------------

def read_svg():
    root = ET.parse(SVG).getroot()
    rects = {}
    for element in root.iter():
        if element.tag.endswith("rect") and element.get("id"):
            rects[element.get("id")] = {k: float(element.get(k, "0")) for k in ("x", "y", "width", "height", "rx")}
    stops = [s.get("stop-color") for s in root.iter() if s.tag.endswith("stop")]
    letters = next((g for g in root.iter() if g.tag.endswith("g") and g.get("id") == "letters"), None)
    missing = [n for n in ("edge", "fill", "t-bar", "t-stem", "l-stem", "l-foot") if n not in rects]
    if missing or len(stops) != 2 or letters is None:
        raise IconError("tolvenar.svg : rectangles edge, fill, t-bar, t-stem, l-stem, l-foot, "
                        "groupe letters et dégradé à deux arrêts attendus")
    colours = {
        "edge": hex_colour(root.find(".//*[@id='edge']").get("fill")),
        "top": hex_colour(stops[0]),
        "bottom": hex_colour(stops[1]),
        "letters": hex_colour(letters.get("fill")),
    }
    return rects, colours


def hex_colour(text):
    if not text or len(text) != 7 or text[0] != "#":
        raise IconError(f"tolvenar.svg : couleur #rrggbb attendue, pas {text!r}")
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def snap(value, scale):
    return math.floor(value * scale + 0.5)


def layout(rects, size):
    """Pixel geometry at one size. The monogram's strokes keep one width each, the T's stem stays
    centred under its bar, and the letters stay centred in the square."""
    k = size / UNITS
    edge, fill = rects["edge"], rects["fill"]
    bar, stem, lstem, foot = rects["t-bar"], rects["t-stem"], rects["l-stem"], rects["l-foot"]
    bottom = stem["y"] + stem["height"]
    if not (edge["x"] == edge["y"] and edge["x"] * 2 + edge["width"] == UNITS and edge["width"] == edge["height"]
            and stem["width"] == lstem["width"] and bar["height"] == foot["height"]
            and bar["y"] == stem["y"] == lstem["y"] and lstem["y"] + lstem["height"] == bottom
            and foot["y"] + foot["height"] == bottom and foot["x"] == lstem["x"]
            and 2 * (stem["x"] - bar["x"]) + stem["width"] == bar["width"]):
        raise IconError("tolvenar.svg : le carré doit être centré, les traits de même épaisseur, "
                        "la barre du T centrée sur sa hampe et le pied du L sous sa hampe")

    outer = snap(edge["x"], k)
    square = (outer, size - outer, edge["rx"] * k)
    ring = max(1, snap(fill["x"] - edge["x"], k))
    inner = (outer + ring, size - outer - ring, max(0.0, edge["rx"] * k - ring))

    vertical = max(1, snap(stem["width"], k))
    horizontal = max(1, snap(bar["height"], k))
    height = max(horizontal + 1, snap(stem["height"], k))
    bar_width = max(vertical, snap(bar["width"], k))
    if (bar_width - vertical) % 2:
        bar_width += 1 if bar["width"] * k > bar_width else -1
    gap = snap(lstem["x"] - (bar["x"] + bar["width"]), k)
    foot_width = max(vertical + 1, snap(foot["width"], k))

    left = (size - (bar_width + gap + foot_width)) // 2
    top = (size - height) // 2
    tx, lx = left, left + bar_width + gap
    letters = [
        (tx, top, tx + bar_width, top + horizontal),
        (tx + (bar_width - vertical) // 2, top, tx + (bar_width + vertical) // 2, top + height),
        (lx, top, lx + vertical, top + height),
        (lx, top + height - horizontal, lx + foot_width, top + height),
    ]
    return square, inner, letters


def rounded_coverage(x, y, box):
    """Share of pixel (x, y) inside the square [a, b]² with corner radius r."""
    a, b, r = box
    if x + 1 <= a or x >= b or y + 1 <= a or y >= b:
        return 0.0
    near_corner = (x < a + r or x + 1 > b - r) and (y < a + r or y + 1 > b - r)
    if not near_corner:
        return (min(x + 1, b) - max(x, a)) * (min(y + 1, b) - max(y, a))
    # Whole pixels on either side of the arc need no samples.
    cx = a + r if x < a + r else b - r
    cy = a + r if y < a + r else b - r
    far = max((x - cx) ** 2, (x + 1 - cx) ** 2) + max((y - cy) ** 2, (y + 1 - cy) ** 2)
    near = max(0.0, abs(x + 0.5 - cx) - 0.5) ** 2 + max(0.0, abs(y + 0.5 - cy) - 0.5) ** 2
    if far <= r * r and a <= x and x + 1 <= b and a <= y and y + 1 <= b:
        return 1.0
    if near >= r * r:
        return 0.0
    inside = 0
    for i in range(SUPERSAMPLE):
        sy = y + (i + 0.5) / SUPERSAMPLE
        for j in range(SUPERSAMPLE):
            sx = x + (j + 0.5) / SUPERSAMPLE
            if not (a <= sx < b and a <= sy < b):
                continue
            cx = min(max(sx, a + r), b - r)
            cy = min(max(sy, a + r), b - r)
            if (sx - cx) ** 2 + (sy - cy) ** 2 <= r * r:
                inside += 1
    return inside / (SUPERSAMPLE * SUPERSAMPLE)


def draw(rects, colours, size):
    square, inner, letters = layout(rects, size)
    rgba = bytearray()
    span = inner[1] - inner[0]
    for y in range(size):
        t = min(max((y + 0.5 - inner[0]) / span, 0.0), 1.0)
        fill = tuple(c0 + (c1 - c0) * t for c0, c1 in zip(colours["top"], colours["bottom"]))
        for x in range(size):
            layers = [(colours["edge"], rounded_coverage(x, y, square)), (fill, rounded_coverage(x, y, inner))]
            if any(x0 <= x < x1 and y0 <= y < y1 for x0, y0, x1, y1 in letters):
                layers.append((colours["letters"], 1.0))
            premultiplied, alpha = [0.0, 0.0, 0.0], 0.0
            for colour, cover in layers:
                premultiplied = [c * cover + p * (1 - cover) for c, p in zip(colour, premultiplied)]
                alpha = cover + alpha * (1 - cover)
            if alpha <= 0:
                rgba += b"\0\0\0\0"
            else:
                rgba += bytes(min(255, round(p / alpha)) for p in premultiplied) + bytes((round(alpha * 255),))
    return rgba


def images():
    rects, colours = read_svg()
    result = {}
    for size in SIZES:
        if size in HAND_TUNED:
            path = HAND_TUNED[size]
            width, height, rgba = png_pixels(path.read_bytes(), path.name)
            if (width, height) != (size, size):
                raise IconError(f"{path.name} : {size}×{size} pixels attendus, pas {width}×{height}")
            result[size] = rgba
        else:
            result[size] = draw(rects, colours, size)
    return result


# ---- ICO -------------------------------------------------------------------------------------

def bitmap_entry(size, rgba):
    """BITMAPINFOHEADER, bottom-up BGRA rows, then the 1-bit mask older loaders draw with."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for y in reversed(range(size)):
        for x in range(size):
            r, g, b, a = rgba[(y * size + x) * 4:(y * size + x) * 4 + 4]
            pixels += bytes((b, g, r, a))
    mask_stride = (size + 31) // 32 * 4
    mask = bytearray()
    for y in reversed(range(size)):
        row = bytearray(mask_stride)
        for x in range(size):
            if rgba[(y * size + x) * 4 + 3] < 128:
                row[x // 8] |= 0x80 >> (x % 8)
        mask += row
    return header + bytes(pixels) + bytes(mask)


def ico_bytes(pictures):
    entries = [png_bytes(s, pictures[s]) if s == 256 else bitmap_entry(s, pictures[s]) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(SIZES))
    offset = 6 + 16 * len(SIZES)
    for size, data in zip(SIZES, entries):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(entries)


def ico_pictures(data):
    """Size -> RGBA of every entry of an .ico written by ico_bytes."""
    reserved, kind, count = struct.unpack("<HHH", data[:6])
    if reserved != 0 or kind != 1:
        raise IconError("tolvenar.ico : ce n’est pas une icône")
    result = {}
    for i in range(count):
        width, _, _, _, _, bits, length, offset = struct.unpack("<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
        size = width or 256
        body = data[offset:offset + length]
        if body[:8] == b"\x89PNG\r\n\x1a\n":
            _, _, rgba = png_pixels(body, f"tolvenar.ico ({size} px)")
        else:
            if bits != 32:
                raise IconError(f"tolvenar.ico : image {size} px en {bits} bits, 32 attendus")
            rgba = bytearray()
            for y in range(size):
                row = 40 + (size - 1 - y) * size * 4
                for x in range(size):
                    b, g, r, a = body[row + x * 4:row + x * 4 + 4]
                    rgba += bytes((r, g, b, a))
        result[size] = bytes(rgba)
    return result


def main(argv):
    try:
        pictures = images()
        if argv[1:] == ["--check"]:
            if not ICO.exists():
                raise IconError("tolvenar.ico absent : lance connector/icon/make-icon.py")
            committed = ico_pictures(ICO.read_bytes())
            if sorted(committed) != list(SIZES):
                raise IconError(f"tolvenar.ico : tailles {sorted(committed)}, {list(SIZES)} attendues")
            stale = [s for s in SIZES if committed[s] != bytes(pictures[s])]
            if stale:
                raise IconError(f"tolvenar.ico ne suit plus ses sources ({', '.join(map(str, stale))} px) : "
                                "lance connector/icon/make-icon.py")
            print(f"tolvenar.ico à jour : {', '.join(map(str, SIZES))} px")
        elif len(argv) == 1:
            ICO.write_bytes(ico_bytes(pictures))
            print(f"{ICO} écrit : {', '.join(map(str, SIZES))} px")
        else:
            raise IconError("usage : make-icon.py [--check]")
    except (IconError, OSError, ET.ParseError, zlib.error, struct.error, ValueError) as failure:
        print(failure, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
