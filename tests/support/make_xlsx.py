"""Writes an .xlsx file by hand with Python's standard library, so that tests
feed the system workbooks that its own writer did not make:
    make_xlsx.py OUT.xlsx < layout.json
layout: {"sheets": [{"name": "Sheet1", "rows": [[cell, ...], ...]}]}; a cell
is a text (a shared string), a number, null (no cell), or {"inline": text},
{"bool": true}. With "bomb": N the first sheet gets N bytes of padding that
compress to almost nothing."""
import json
import sys
import zipfile
from xml.sax.saxutils import escape

NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
RNS = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
PKG = 'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"'
DOC = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def ref(row, col):
    letters = ""
    col += 1
    while col:
        col, rest = divmod(col - 1, 26)
        letters = chr(65 + rest) + letters
    return f"{letters}{row + 1}"


def main(out):
    layout = json.load(sys.stdin)
    shared = []
    sheets = []
    for number, sheet in enumerate(layout["sheets"]):
        rows = []
        for r, row in enumerate(sheet["rows"]):
            cells = []
            for c, cell in enumerate(row):
                at = ref(r, c)
                if cell is None:
                    continue
                if isinstance(cell, bool) or (isinstance(cell, dict) and "bool" in cell):
                    value = cell["bool"] if isinstance(cell, dict) else cell
                    cells.append(f'<c r="{at}" t="b"><v>{int(value)}</v></c>')
                elif isinstance(cell, (int, float)):
                    cells.append(f'<c r="{at}"><v>{cell!r}</v></c>')
                elif isinstance(cell, dict):
                    cells.append(f'<c r="{at}" t="inlineStr"><is><t xml:space="preserve">'
                                 f'{escape(cell["inline"])}</t></is></c>')
                else:
                    shared.append(cell)
                    cells.append(f'<c r="{at}" t="s"><v>{len(shared) - 1}</v></c>')
            rows.append(f'<row r="{r + 1}">{"".join(cells)}</row>')
        padding = " " * layout.get("bomb", 0) if number == 0 else ""
        sheets.append(f'<?xml version="1.0" encoding="UTF-8"?><worksheet {NS}>{padding}'
                      f'<sheetData>{"".join(rows)}</sheetData></worksheet>')
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/content-types"/>')
        z.writestr("_rels/.rels", f'<Relationships {PKG}><Relationship Id="rId1" '
                   f'Type="{DOC}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        entries = "".join(f'<sheet name="{escape(s["name"])}" sheetId="{i + 1}" r:id="rId{i + 1}"/>'
                          for i, s in enumerate(layout["sheets"]))
        z.writestr("xl/workbook.xml",
                   f'<workbook {NS} {RNS}><sheets>{entries}</sheets></workbook>')
        rels = "".join(f'<Relationship Id="rId{i + 1}" Type="{DOC}/worksheet" '
                       f'Target="worksheets/sheet{i + 1}.xml"/>' for i in range(len(sheets)))
        rels += (f'<Relationship Id="rIdS" Type="{DOC}/sharedStrings" '
                 f'Target="sharedStrings.xml"/>')
        z.writestr("xl/_rels/workbook.xml.rels", f"<Relationships {PKG}>{rels}</Relationships>")
        items = "".join(f'<si><t xml:space="preserve">{escape(s)}</t></si>' for s in shared)
        z.writestr("xl/sharedStrings.xml", f'<sst {NS} count="{len(shared)}">{items}</sst>')
        for i, body in enumerate(sheets):
            z.writestr(f"xl/worksheets/sheet{i + 1}.xml", body)


if __name__ == "__main__":
    main(sys.argv[1])
