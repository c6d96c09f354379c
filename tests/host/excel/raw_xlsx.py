"""Writes an .xlsx file whose one sheet holds the given XML as it is, for the
workbook reader's tests of what no writer makes:
    raw_xlsx.py OUT.xlsx < layout.json
layout: {"sheet_data": XML inside <sheetData>, "strings": [shared texts]}.
"long_text": {"bytes": N, "in": "cell" | "string"} adds, in the sheet's cell
A1 or in the first shared string, a text of N bytes in runs of 1 MiB
separated by comments; it packs some 60 times, within what a reader takes
from an archive.
"sheets_fill" and "rels_fill": {"xml": X, "times": N, "part_bytes": B} add N
copies of X ("{i}" in it replaced by the copy's number, from 1) inside the
<sheets> of xl/workbook.xml, after the sheet S, or inside the root of
xl/_rels/workbook.xml.rels, after its relationships; the part is padded with
spaces to B bytes when B is given, and stored unpacked.
"workbook_xml" and "rels_xml" give those two parts whole instead, as texts;
"workbook_encoding" is the codec that xl/workbook.xml is written in (UTF-8
by default). "parts": N adds empty parts until the archive holds N entries;
beyond 65535 of them the archive has a Zip64 end record."""
import json
import os
import sys
import zipfile
from xml.sax.saxutils import escape

NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
RNS = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
PKG = 'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"'
DOC = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
LETTERS = bytes(range(ord("a"), ord("z") + 1))


def long_text(size):
    """`size` bytes of letters, in pieces: 4 KiB blocks that each start with 16
    random letters, so that the text packs neither to nothing nor to little,
    and a comment after every 1 MiB."""
    base = bytes(LETTERS[b % 26] for b in os.urandom(4096))
    for start in range(0, size, 4096):
        yield bytes(LETTERS[b % 26] for b in os.urandom(16)) + base[16:]
        if (start + 4096) % (1 << 20) == 0:
            yield b"<!---->"


def filled(head, tail, fill):
    """The part `head` + the copies of `fill` + padding + `tail`, as bytes."""
    if not fill:
        return (head + tail).encode()
    xml = fill["xml"]
    if "{i}" in xml:
        copies = "".join(xml.replace("{i}", str(i)) for i in range(1, fill["times"] + 1))
    else:
        copies = xml * fill["times"]
    body = (head + copies).encode()
    padding = fill.get("part_bytes", 0) - len(body) - len(tail.encode())
    if "part_bytes" in fill and padding < 0:
        raise ValueError(f"the fill makes the part larger than {fill['part_bytes']} bytes")
    return body + b" " * max(padding, 0) + tail.encode()


def part_bytes(layout, key, head, tail, fill, encoding="utf-8"):
    if key in layout:
        return layout[key].encode(encoding)
    return filled(head, tail, fill).decode().encode(encoding)


def write_part(z, name, data, stored):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    with z.open(info, "w", force_zip64=len(data) > (1 << 30)) as part:
        part.write(data)


def main(out):
    layout = json.load(sys.stdin)
    sheet_data = layout.get("sheet_data", "").encode()
    strings = [f"<si><t>{escape(s)}</t></si>".encode() for s in layout.get("strings", [])]
    long = layout.get("long_text") or {"in": None}
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/content-types"/>')
        z.writestr("_rels/.rels", f'<Relationships {PKG}><Relationship Id="rId1" '
                   f'Type="{DOC}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        sheets_fill = layout.get("sheets_fill")
        write_part(z, "xl/workbook.xml",
                   part_bytes(layout, "workbook_xml",
                              f'<workbook {NS} {RNS}><sheets><sheet name="S" sheetId="1" '
                              'r:id="rId1"/>', "</sheets></workbook>", sheets_fill,
                              layout.get("workbook_encoding", "utf-8")),
                   sheets_fill is not None)
        rels_fill = layout.get("rels_fill")
        write_part(z, "xl/_rels/workbook.xml.rels",
                   part_bytes(layout, "rels_xml",
                              f'<Relationships {PKG}><Relationship Id="rId1" '
                              f'Type="{DOC}/worksheet" Target="worksheets/sheet1.xml"/>'
                              f'<Relationship Id="rId2" Type="{DOC}/sharedStrings" '
                              'Target="sharedStrings.xml"/>', "</Relationships>", rels_fill),
                   rels_fill is not None)
        with z.open("xl/sharedStrings.xml", "w", force_zip64=True) as part:
            part.write(f"<sst {NS}>".encode())
            if long["in"] == "string":
                part.write(b"<si><t>")
                for piece in long_text(long["bytes"]):
                    part.write(piece)
                part.write(b"</t></si>")
            part.write(b"".join(strings) + b"</sst>")
        with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as part:
            part.write(f"<worksheet {NS}><sheetData>".encode())
            if long["in"] == "cell":
                part.write(b'<row r="1"><c r="A1" t="inlineStr"><is><t>')
                for piece in long_text(long["bytes"]):
                    part.write(piece)
                part.write(b"</t></is></c></row>")
            part.write(sheet_data + b"</sheetData></worksheet>")
        for i in range(len(z.infolist()), layout.get("parts", 0)):
            z.writestr(zipfile.ZipInfo(f"pad/{i}", date_time=(2024, 1, 1, 0, 0, 0)), b"")


if __name__ == "__main__":
    main(sys.argv[1])
