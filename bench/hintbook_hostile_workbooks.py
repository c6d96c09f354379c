"""Writes the two workbooks of bench/hintbook-import-memory:
    hintbook_hostile_workbooks.py FOLDER
aliased.xlsx: one sheet part of 200 000 prompt rows that ten sheet entries
name (about 2 MB); strings.xlsx: a small sheet beside three million distinct
shared strings (about 8 MB)."""
import os
import sys
import zipfile

NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
RNS = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
PKG = 'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"'
DOC = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def workbook(path, sheet_entries, sheet, strings):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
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
        z.writestr("xl/worksheets/sheet1.xml", f"<worksheet {NS}><sheetData>{sheet}</sheetData>"
                   "</worksheet>")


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


if __name__ == "__main__":
    main(sys.argv[1])
