#!/usr/bin/env python3
"""Draws VELKO2's own icons (20 x 22 pixels, PNG) into etc/icons/.

The icons are made here from a few shapes (page, folder, arrows, lines,
circles); nothing is taken from any other icon set. The PNG files are
committed; run this again only to change a drawing:

    scripts/make_icons.py [output-folder]
"""
import pathlib
import struct
import sys
import zlib

W, H = 20, 22

INK = (40, 40, 48, 255)
PAPER = (250, 250, 244, 255)
FOLD = (205, 205, 196, 255)
FOLDER = (236, 196, 86, 255)
FOLDER_DARK = (176, 132, 40, 255)
BLUE = (52, 98, 186, 255)
GREEN = (60, 150, 72, 255)
RED = (196, 60, 52, 255)
GREY = (128, 128, 136, 255)
SKY = (150, 196, 236, 255)
CLEAR = (0, 0, 0, 0)


class Canvas:
    def __init__(self):
        self.px = [[CLEAR] * W for _ in range(H)]

    def set(self, x, y, c):
        if 0 <= x < W and 0 <= y < H:
            self.px[y][x] = c

    def rect(self, x0, y0, x1, y1, fill=None, line=None):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                edge = x in (x0, x1) or y in (y0, y1)
                if edge and line:
                    self.set(x, y, line)
                elif fill:
                    self.set(x, y, fill)

    def hline(self, x0, x1, y, c):
        for x in range(x0, x1 + 1):
            self.set(x, y, c)

    def vline(self, x, y0, y1, c):
        for y in range(y0, y1 + 1):
            self.set(x, y, c)

    def disc(self, cx, cy, r, c, ring=None):
        for y in range(H):
            for x in range(W):
                d = (x - cx) ** 2 + (y - cy) ** 2
                if ring is not None and (r - 1) ** 2 <= d <= r * r:
                    self.set(x, y, ring)
                elif d < (r - 1) ** 2 if ring is not None else d <= r * r:
                    self.set(x, y, c)

    def line(self, x0, y0, x1, y1, c):
        n = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(n + 1):
            self.set(round(x0 + (x1 - x0) * i / n), round(y0 + (y1 - y0) * i / n), c)

    def triangle(self, pts, c):
        (ax, ay), (bx, by), (cx, cy) = pts
        def side(px, py, qx, qy, rx, ry):
            return (qx - px) * (ry - py) - (qy - py) * (rx - px)
        for y in range(H):
            for x in range(W):
                s1 = side(ax, ay, bx, by, x, y)
                s2 = side(bx, by, cx, cy, x, y)
                s3 = side(cx, cy, ax, ay, x, y)
                if (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0):
                    self.set(x, y, c)

    def png(self):
        raw = b"".join(b"\x00" + b"".join(bytes(p) for p in row) for row in self.px)

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        return (b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9))
                + chunk(b"IEND", b""))


def page(c):
    """A sheet with its top right corner folded over."""
    c.rect(3, 1, 16, 20, fill=PAPER, line=INK)
    for i in range(5):
        c.hline(16 - 4 + i, 16, 1 + i, CLEAR)
    c.triangle([(12, 1), (12, 5), (16, 5)], FOLD)
    c.line(12, 1, 12, 5, INK)
    c.line(12, 5, 16, 5, INK)
    c.line(12, 1, 16, 5, INK)


def folder(c):
    c.rect(2, 5, 8, 7, fill=FOLDER, line=FOLDER_DARK)
    c.rect(1, 7, 18, 18, fill=FOLDER, line=FOLDER_DARK)
    c.hline(2, 17, 8, (248, 220, 130, 255))


def text_lines(c, y0=7, y1=18, colour=INK):
    for y in range(y0, y1 + 1, 2):
        c.hline(5, 14 if y % 4 else 12, y, colour)


def draw_dir(c):
    folder(c)


def draw_dirup(c):
    folder(c)
    c.triangle([(9, 9), (5, 13), (13, 13)], GREEN)
    c.rect(8, 13, 10, 16, fill=GREEN)


def draw_file(c):
    page(c)


def draw_text(c):
    page(c)
    text_lines(c)


def draw_menu(c):
    page(c)
    for y in (8, 11, 14, 17):
        c.rect(5, y - 1, 6, y, fill=BLUE)
        c.hline(8, 14, y, INK)


def draw_index(c):
    page(c)
    text_lines(c, 7, 9, GREY)
    c.disc(9, 13, 4, SKY, ring=INK)
    c.line(12, 16, 15, 19, INK)
    c.line(13, 16, 16, 19, INK)


def draw_unknown(c):
    page(c)
    # a question mark
    c.hline(8, 11, 7, RED)
    c.vline(7, 8, 9, RED)
    c.vline(12, 8, 10, RED)
    c.hline(10, 11, 11, RED)
    c.vline(10, 12, 13, RED)
    c.rect(10, 15, 10, 16, fill=RED)


def draw_binary(c):
    page(c)
    # rows of bits: a one is a bar, a zero a box
    for row, bits in enumerate(("1011", "0110", "1101", "0010")):
        y = 8 + row * 3
        for i, b in enumerate(bits):
            x = 5 + i * 3
            if b == "1":
                c.vline(x + 1, y, y + 1, INK)
            else:
                c.rect(x, y, x + 1, y + 1, line=INK)


def draw_telnet(c):
    c.rect(1, 3, 18, 16, fill=INK, line=GREY)
    c.rect(3, 5, 16, 14, fill=(20, 60, 30, 255))
    c.line(5, 7, 7, 9, GREEN)
    c.line(7, 9, 5, 11, GREEN)
    c.hline(9, 12, 11, GREEN)
    c.rect(6, 17, 13, 19, fill=GREY, line=INK)


def draw_image(c):
    page(c)
    c.rect(5, 8, 14, 17, fill=SKY)
    c.disc(12, 10, 1, (240, 200, 40, 255))
    c.triangle([(5, 17), (9, 11), (12, 17)], GREEN)
    c.triangle([(9, 17), (12, 13), (14, 17)], (40, 110, 50, 255))


def draw_movie(c):
    page(c)
    c.rect(5, 7, 14, 18, fill=INK)
    for y in range(8, 18, 2):
        c.set(6, y, PAPER)
        c.set(13, y, PAPER)
    c.rect(8, 9, 11, 11, fill=SKY)
    c.rect(8, 14, 11, 16, fill=SKY)


def draw_sound(c):
    page(c)
    c.vline(11, 7, 15, INK)
    c.hline(11, 13, 7, INK)
    c.hline(12, 14, 8, INK)
    c.disc(9, 16, 2, INK)


def draw_archive(c):
    c.rect(2, 5, 17, 19, fill=(200, 160, 110, 255), line=INK)
    c.hline(2, 17, 9, INK)
    for y in range(5, 19, 2):
        c.hline(9, 10, y, INK if y % 4 == 1 else GREY)
    c.rect(8, 11, 11, 13, fill=GREY, line=INK)


def draw_link(c):
    page(c)
    c.hline(5, 11, 13, BLUE)
    c.hline(5, 11, 14, BLUE)
    c.triangle([(11, 9), (11, 18), (15, 13)], BLUE)


def draw_view(c):
    c.disc(10, 11, 7, PAPER, ring=INK)
    c.disc(10, 11, 3, BLUE)
    c.disc(10, 11, 1, INK)


def draw_download(c):
    c.rect(8, 2, 11, 11, fill=GREEN)
    c.triangle([(4, 11), (15, 11), (9, 17)], GREEN)
    c.triangle([(5, 11), (14, 11), (9, 16)], GREEN)
    c.hline(3, 16, 19, INK)
    c.hline(3, 16, 20, INK)


ICONS = {
    "dir.png": draw_dir,
    "dirup.png": draw_dirup,
    "file.png": draw_file,
    "text.png": draw_text,
    "menu.png": draw_menu,
    "index.png": draw_index,
    "unknown.png": draw_unknown,
    "binary.png": draw_binary,
    "telnet.png": draw_telnet,
    "image.png": draw_image,
    "movie.png": draw_movie,
    "sound.png": draw_sound,
    "archive.png": draw_archive,
    "link.png": draw_link,
    "view.png": draw_view,
    "download.png": draw_download,
}


def main():
    here = pathlib.Path(__file__).resolve().parent.parent
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here / "etc" / "icons"
    out.mkdir(parents=True, exist_ok=True)
    for name, draw in ICONS.items():
        c = Canvas()
        draw(c)
        (out / name).write_bytes(c.png())
    print(f"{len(ICONS)} icons in {out}")


if __name__ == "__main__":
    main()
