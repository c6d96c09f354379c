"""Writes an .xlsx file whose one sheet holds the given XML as it is, for the
workbook reader's tests of what no writer makes:
    raw_xlsx.py OUT.xlsx < layout.json
layout: {"sheet_data": XML inside <sheetData>, "strings": [shared texts]}.
"long_text": {"bytes": N, "in": "cell" | "string"} adds, in the sheet's cell
A1 or in the first shared string, a text of N bytes in runs of 1 MiB
separated by comments; it packs some 60 times, within what a reader takes
from an archive."""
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
        z.writestr("xl/workbook.xml", f'<workbook {NS} {RNS}><sheets><sheet name="S" sheetId="1" '
                   'r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels",
                   f'<Relationships {PKG}><Relationship Id="rId1" Type="{DOC}/worksheet" '
                   f'Target="worksheets/sheet1.xml"/><Relationship Id="rId2" '
                   f'Type="{DOC}/sharedStrings" Target="sharedStrings.xml"/></Relationships>')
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


if __name__ == "__main__":
    main(sys.argv[1])
