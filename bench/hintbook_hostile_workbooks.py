"""Writes the workbooks of bench/hintbook-import-memory:
    hintbook_hostile_workbooks.py FOLDER
aliased.xlsx: one sheet part of 200 000 prompt rows that ten sheet entries
name (about 2 MB); strings.xlsx: a small sheet beside three million distinct
shared strings (about 8 MB); sheets.xlsx: 32 000 sheet entries of their own
names that all name one small part (about 200 KB); long-cell.xlsx: one cell
of 400 MiB of text in runs of 4 MiB split by comments (about 4 MB)."""
import os
import sys
import zipfile

NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
RNS = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
PKG = 'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"'
DOC = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def workbook(path, sheet_entries, sheet, strings, long_cell=0):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/content-types"/>')
        z.writestr("_rels/.rels", f'<Relationships {PKG}><Relationship Id="rId1" '
                   f'Type="{DOC}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        listed = "".join(f'<sheet name="S{i}" sheetId="{i + 1}" r:id="rId1"/>'
                         for i in range(sheet_entries))
        z.writestr("xl/workbook.xml", f"<workbook {NS} {RNS}><sheets>{listed}</sheets></workbook>")
        z.writestr("xl/_rels/workbook.xml.rels",
                   f'<Relationships {PKG}><Relationship Id="rId1" Type="{DOC}/worksheet" '
                   f'Target="worksheets/sheet1.xml"/><Relationship Id="rId2" '
                   f'Type="{DOC}/sharedStrings" Target="sharedStrings.xml"/></Relationships>')
        z.writestr("xl/sharedStrings.xml", f"<sst {NS}>" +
                   "".join(f"<si><t>{s}</t></si>" for s in strings) + "</sst>")
        with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as part:
            part.write(f"<worksheet {NS}><sheetData>".encode())
            if long_cell:
                part.write(b'<row r="1"><c r="A1" t="inlineStr"><is><t>')
                for piece in long_text(long_cell):
                    part.write(piece)
                part.write(b"</t></is></c></row>")
            part.write(f"{sheet}</sheetData></worksheet>".encode())


def long_text(size):
    """`size` bytes of letters that pack some 60 times: 4 KiB blocks that
    each start with 16 random letters, and a comment after every 4 MiB."""
    letters = bytes(range(ord("a"), ord("z") + 1))
    base = bytes(letters[b % 26] for b in os.urandom(4096))
    for start in range(0, size, 4096):
        yield bytes(letters[b % 26] for b in os.urandom(16)) + base[16:]
        if (start + 4096) % (4 << 20) == 0:
            yield b"<!---->"


def rows(count):
    header = '<row r="1">' + "".join(
        f'<c r="{c}1" t="s"><v>0</v></c>' for c in "ABCD") + "</row>"
    body = "".join(f'<row r="{r}"><c r="A{r}"><v>{r}</v></c><c r="B{r}" t="s"><v>1</v></c>'
                   f'<c r="D{r}" t="s"><v>2</v></c></row>' for r in range(2, count + 2))
    return header + body


def main(folder):
    workbook(os.path.join(folder, "aliased.xlsx"), 10, rows(200_000), ["h", "prompt", "Y"])
    workbook(os.path.join(folder, "strings.xlsx"), 1, rows(1),
             ["h", "prompt", "Y"] + [str(i) for i in range(3_000_000)])
    workbook(os.path.join(folder, "sheets.xlsx"), 32_000, rows(1), ["h", "prompt", "Y"])
    workbook(os.path.join(folder, "long-cell.xlsx"), 1, rows(1), ["h", "prompt", "Y"],
             long_cell=400 << 20)


if __name__ == "__main__":
    main(sys.argv[1])
