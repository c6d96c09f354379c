"""Prints the cells of an .xlsx file as JSON, read with nothing but Python's
standard library: {"sheets": [{"name": ..., "rows": [[{"type": t, "text": x},
...], ...]}]}. Types are the file's own: "s" (shared string), "inlineStr",
"str", "n" (number), "b", "e". Used by the tests as a reader independent of
the system's own."""
import json
import posixpath
import re
import sys
import zipfile
import xml.etree.ElementTree as ET

MAIN = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
REL = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}"
PKG = "{http://schemas.openxmlformats.org/package/2006/relationships}"


def text_of(node):
    return "".join(t.text or "" for t in node.iter(MAIN + "t"))


def column(ref):
    letters = re.match(r"[A-Z]+", ref).group(0)
    number = 0
    for letter in letters:
        number = number * 26 + ord(letter) - 64
    return number - 1


def main(path):
    with zipfile.ZipFile(path) as archive:
        names = set(archive.namelist())
        shared = []
        if "xl/sharedStrings.xml" in names:
            root = ET.fromstring(archive.read("xl/sharedStrings.xml"))
            shared = [text_of(si) for si in root.iter(MAIN + "si")]
        rels = ET.fromstring(archive.read("xl/_rels/workbook.xml.rels"))
        targets = {r.get("Id"): r.get("Target") for r in rels.iter(PKG + "Relationship")}
        workbook = ET.fromstring(archive.read("xl/workbook.xml"))
        sheets = []
        for sheet in workbook.iter(MAIN + "sheet"):
            target = targets[sheet.get(REL + "id")]
            part = target.lstrip("/") if target.startswith("/") else posixpath.join("xl", target)
            root = ET.fromstring(archive.read(part))
            rows = []
            for row in root.iter(MAIN + "row"):
                cells = []
                for cell in row.iter(MAIN + "c"):
                    kind = cell.get("t", "n")
                    if kind == "s":
                        text = shared[int(cell.find(MAIN + "v").text)]
                    elif kind == "inlineStr":
                        text = text_of(cell.find(MAIN + "is"))
                    else:
                        value = cell.find(MAIN + "v")
                        text = "" if value is None else value.text or ""
                    index = column(cell.get("r"))
                    while len(cells) < index:
                        cells.append({"type": "", "text": ""})
                    cells.append({"type": kind, "text": text})
                rows.append(cells)
            sheets.append({"name": sheet.get("name"), "rows": rows})
    json.dump({"sheets": sheets}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
