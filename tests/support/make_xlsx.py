"""Writes an .xlsx file by hand with Python's standard library, so that tests
feed the system workbooks that its own writer did not make:
    make_xlsx.py OUT.xlsx < layout.json
layout: {"sheets": [{"name": "Sheet1", "rows": [row, ...]}]}; a row is a list
of cells, or {"r": N, "cells": [...]} to give it the row number N; a cell is
a text (a shared string), a number, null (no cell), {"inline": text},
{"bool": true}, or {"number": x, "format": f} for a number shown with the
number format f (a built-in format id, or a format code).
Optional keys: "bomb": N gives the first sheet N bytes of padding that
compress to almost nothing; "padding": N gives every sheet N bytes of such
padding; "aliases": [{"name": n, "of": i}] adds sheet entries named n that
name the part of sheet i again; "extra_strings": N adds
N one-letter shared strings that no cell uses; "date1904": true switches the
workbook to the 1904 date system."""
import json
import random
import sys
import zipfile
from xml.sax.saxutils import escape, quoteattr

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


class Styles:
    """The cell formats that cells ask for, as the styles part lists them."""

    def __init__(self):
        self.codes = {}  # format code -> custom id
        self.formats = [0]  # cellXfs: their number format ids; 0 is the default

    def index(self, number_format):
        if isinstance(number_format, int):
            format_id = number_format
        else:
            format_id = self.codes.setdefault(number_format, 164 + len(self.codes))
        if format_id not in self.formats:
            self.formats.append(format_id)
        return self.formats.index(format_id)

    def part(self):
        codes = "".join(f'<numFmt numFmtId="{i}" formatCode={quoteattr(code)}/>'
                        for code, i in self.codes.items())
        xfs = "".join(f'<xf numFmtId="{i}" applyNumberFormat="1"/>' for i in self.formats)
        return (f'<styleSheet {NS}><numFmts count="{len(self.codes)}">{codes}</numFmts>'
                f'<cellXfs count="{len(self.formats)}">{xfs}</cellXfs></styleSheet>')


def main(out):
    layout = json.load(sys.stdin)
    shared = []
    sheets = []
    styles = Styles()
    for number, sheet in enumerate(layout["sheets"]):
        rows = []
        r = -1
        for row in sheet["rows"]:
            if isinstance(row, dict):
                r, row = row["r"] - 1, row["cells"]
            else:
                r += 1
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
                elif isinstance(cell, dict) and "number" in cell:
                    style = styles.index(cell["format"])
                    cells.append(f'<c r="{at}" s="{style}"><v>{cell["number"]!r}</v></c>')
                elif isinstance(cell, dict):
                    cells.append(f'<c r="{at}" t="inlineStr"><is><t xml:space="preserve">'
                                 f'{escape(cell["inline"])}</t></is></c>')
                else:
                    shared.append(cell)
                    cells.append(f'<c r="{at}" t="s"><v>{len(shared) - 1}</v></c>')
            rows.append(f'<row r="{r + 1}">{"".join(cells)}</row>')
        bomb = layout.get("bomb", 0) if number == 0 else 0
        padding = " " * (bomb + layout.get("padding", 0))
        sheets.append(f'<?xml version="1.0" encoding="UTF-8"?><worksheet {NS}>{padding}'
                      f'<sheetData>{"".join(rows)}</sheetData></worksheet>')
    # Letters drawn at random so that the part does not compress like a bomb.
    letters = random.Random(1)
    extra = [letters.choice("ab") for _ in range(layout.get("extra_strings", 0))]
    entries = [(s["name"], i) for i, s in enumerate(layout["sheets"])]
    entries += [(alias["name"], alias["of"]) for alias in layout.get("aliases", [])]
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/content-types"/>')
        z.writestr("_rels/.rels", f'<Relationships {PKG}><Relationship Id="rId1" '
                   f'Type="{DOC}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        listed = "".join(f'<sheet name={quoteattr(name)} sheetId="{n + 1}" r:id="rId{part + 1}"/>'
                         for n, (name, part) in enumerate(entries))
        properties = '<workbookPr date1904="1"/>' if layout.get("date1904") else ""
        z.writestr("xl/workbook.xml",
                   f'<workbook {NS} {RNS}>{properties}<sheets>{listed}</sheets></workbook>')
        rels = "".join(f'<Relationship Id="rId{i + 1}" Type="{DOC}/worksheet" '
                       f'Target="worksheets/sheet{i + 1}.xml"/>' for i in range(len(sheets)))
        rels += (f'<Relationship Id="rIdS" Type="{DOC}/sharedStrings" '
                 f'Target="sharedStrings.xml"/>')
        rels += f'<Relationship Id="rIdY" Type="{DOC}/styles" Target="styles.xml"/>'
        z.writestr("xl/_rels/workbook.xml.rels", f"<Relationships {PKG}>{rels}</Relationships>")
        items = "".join(f'<si><t xml:space="preserve">{escape(s)}</t></si>' for s in shared)
        items += "".join(f"<si><t>{s}</t></si>" for s in extra)
        z.writestr("xl/sharedStrings.xml",
                   f'<sst {NS} count="{len(shared) + len(extra)}">{items}</sst>')
        z.writestr("xl/styles.xml", styles.part())
        for i, body in enumerate(sheets):
            z.writestr(f"xl/worksheets/sheet{i + 1}.xml", body)


if __name__ == "__main__":
    main(sys.argv[1])
