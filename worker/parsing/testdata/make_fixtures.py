#!/usr/bin/env python3
"""Writes the worker's font fixtures into the folder named on the command line.

Small fonts made with fontTools at test time, each forcing one shape of answer:
  sans.ttf            TrueType, names in English and French
  serif-bold.otf      OpenType with CFF outlines
  sans.woff           sans.ttf as WOFF
  collection.ttc      three TrueType faces in one file
  variable.ttf        weight and width axes, four named instances (one at the defaults)
  broken-cmap.ttf     sans.ttf with its character map overwritten
  broken-name.ttf     sans.ttf whose name table runs past the end of the file
  broken-glyf.ttf     sans.ttf whose glyph outlines are overwritten: it opens, its glyphs do not
                      load
  truncated.ttf       the first 40% of sans.ttf
  not-a-font.ttf      text
  bomb.woff           sans.ttf with an 8 MiB table of zeros, as WOFF: small, and its parse needs the
                      whole table's size
  rejected.bdf        a bitmap font that FreeType opens and fontconfig turns down: its one glyph
                      is in an encoding that maps to no Unicode character
  hostile-names.ttf   names holding terminal controls, a bidirectional override and a newline
"""
import struct
import sys
from pathlib import Path

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.t2CharStringPen import T2CharStringPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable
from fontTools.ttLib.tables.TupleVariation import TupleVariation
from fontTools.ttLib.ttCollection import TTCollection

# ASCII, Latin-1 letters and a few Greek ones: enough for fontconfig to find some languages.
CHARS = list(range(0x20, 0x7F)) + list(range(0xC0, 0x100)) + list(range(0x391,
    0x3AA)) + list(range(0x3B1, 0x3CA))


def glyph_name(c):
    return "space" if c == 0x20 else "uni%04X" % c


GLYPHS = [".notdef"] + [glyph_name(c) for c in CHARS]
CMAP = {c: glyph_name(c) for c in CHARS}


def box(pen, width):
    pen.moveTo((50, 0))
    pen.lineTo((50, 700))
    pen.lineTo((width - 50, 700))
    pen.lineTo((width - 50, 0))
    pen.closePath()


def truetype(family, style, weight=400, names=None, italic=False):
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(GLYPHS)
    fb.setupCharacterMap(CMAP)
    glyphs = {}
    for g in GLYPHS:
        pen = TTGlyphPen(None)
        if g != "space":
            box(pen, 600)
        glyphs[g] = pen.glyph()
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({g: (600, 50) for g in GLYPHS})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable(names or {"familyName": family, "styleName": style,
                                "psName": (family + "-" + style).replace(" ", "")})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200,
                usWeightClass=weight, fsSelection=0x01 if italic else 0x40)
    fb.setupPost(isFixedPitch=0)
    return fb


def cff_font(path):
    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder(GLYPHS)
    fb.setupCharacterMap(CMAP)
    strings = {}
    for g in GLYPHS:
        pen = T2CharStringPen(600, None)
        if g != "space":
            box(pen, 600)
        strings[g] = pen.getCharString()
    fb.setupCFF("MillSerif-Bold", {"FullName": "Mill Serif Bold"}, strings, {})
    fb.setupHorizontalMetrics({g: (600, 50) for g in GLYPHS})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Mill Serif", "styleName": "Bold", "psName": "MillSerif-Bold"})
    fb.setupOS2(sTypoAscender=800, usWinAscent=800, usWinDescent=200, usWeightClass=700,
                fsSelection=0x20)
    fb.setupPost()
    fb.save(path)


def variable_font(path):
    fb = truetype("Mill Flex", "Regular")
    fb.setupFvar(
        axes=[("wght", 100, 400, 900, "Weight"), ("wdth", 75, 100, 100, "Width")],
        instances=[
            {"location": {"wght": 100, "wdth": 100}, "stylename": "Thin"},
            {"location": {"wght": 400, "wdth": 100}, "stylename": "Regular"},
            {"location": {"wght": 700, "wdth": 100}, "stylename": "Bold"},
            {"location": {"wght": 900, "wdth": 75}, "stylename": "Black Condensed"},
        ],
    )
    # Each box grows with the weight: 4 points and 4 phantom points per glyph.
    deltas = [(-20, 0), (-20, 0), (20, 0), (20, 0), (0, 0), (0, 0), (0, 0), (0, 0)]
    fb.setupGvar({g: [TupleVariation({"wght": (0, 1.0, 1.0)},
                                     deltas)] for g in GLYPHS if g != "space"})
    fb.save(path)


REJECTED_BDF = """STARTFONT 2.1
FONT -misc-mill-medium-r-normal--8-80-75-75-c-50-koi8-r
SIZE 8 75 75
FONTBOUNDINGBOX 5 8 0 -1
STARTPROPERTIES 4
PIXEL_SIZE 8
CHARSET_REGISTRY "KOI8"
CHARSET_ENCODING "R"
FAMILY_NAME "Mill"
ENDPROPERTIES
CHARS 1
STARTCHAR A
ENCODING 193
SWIDTH 500 0
DWIDTH 5 0
BBX 5 8 0 -1
BITMAP
20
50
88
88
F8
88
88
00
ENDCHAR
ENDFONT
"""


def table_record(data, tag):
    count = struct.unpack(">H", data[4:6])[0]
    for i in range(count):
        offset = 12 + 16 * i
        if data[offset:offset + 4] == tag:
            return offset
    raise KeyError(tag)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    sans = out / "sans.ttf"
    truetype("Mill Sans", "Regular", names={
        "familyName": {"en": "Mill Sans", "fr": "Moulin Sans"},
        "styleName": {"en": "Regular", "fr": "Normal"},
        "psName": "MillSans-Regular",
    }).save(sans)
    cff_font(out / "serif-bold.otf")

    woff = TTFont(sans)
    woff.flavor = "woff"
    woff.save(out / "sans.woff")

    faces = [truetype("Mill Sans", "Regular"), truetype("Mill Sans", "Italic", italic=True),
             truetype("Mill Sans", "Bold", weight=700)]
    paths = []
    for i, fb in enumerate(faces):
        p = out / ("face%d.tmp" % i)
        fb.save(p)
        paths.append(p)
    collection = TTCollection()
    collection.fonts = [TTFont(p) for p in paths]
    collection.save(out / "collection.ttc")
    for p in paths:
        p.unlink()

    variable_font(out / "variable.ttf")

    data = bytearray(sans.read_bytes())
    record = table_record(data, b"cmap")
    offset, length = struct.unpack(">II", data[record + 8:record + 16])
    broken = bytearray(data)
    broken[offset:offset + length] = b"\xff" * length
    (out / "broken-cmap.ttf").write_bytes(broken)

    broken = bytearray(data)
    record = table_record(broken, b"name")
    broken[record + 12:record + 16] = struct.pack(">I", len(data) * 4)
    (out / "broken-name.ttf").write_bytes(broken)

    broken = bytearray(data)
    record = table_record(broken, b"glyf")
    offset, length = struct.unpack(">II", broken[record + 8:record + 16])
    broken[offset:offset + length] = b"\x7f" * length
    (out / "broken-glyf.ttf").write_bytes(broken)

    (out / "truncated.ttf").write_bytes(data[: len(data) * 2 // 5])
    (out / "not-a-font.ttf").write_bytes(b"This is a text file, not a font.\n" * 20)
    (out / "rejected.bdf").write_text(REJECTED_BDF)
    bomb = TTFont(sans)
    zeros = newTable("zzzz")
    zeros.data = bytes(8 << 20)
    bomb["zzzz"] = zeros
    bomb.flavor = "woff"
    bomb.save(out / "bomb.woff")

    truetype("", "", names={
        "familyName": "Evil\x1b[2J\x1b]0;owned\x07Sans",
        "styleName": "Bold\n  face 1: Forged Regular",
        "fullName": "Evil \u202eSans\u2028\x9b2J",
        "psName": "EvilSans-Bold",
    }).save(out / "hostile-names.ttf")


if __name__ == "__main__":
    main()
