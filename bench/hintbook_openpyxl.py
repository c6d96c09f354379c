"""openpyxl (Debian's python3-openpyxl) doing the prompt workbook jobs, for
comparison with bench/hintbook_excel_bench:
    hintbook_openpyxl.py export ROWS    build the export of ROWS prompts in memory
    hintbook_openpyxl.py import FILE    read FILE into import entries, streaming
    hintbook_openpyxl.py import-tree FILE   the same, loading the whole workbook
Prints the seconds taken and the rows per second."""
import io
import sys
import time

import openpyxl


def export(count):
    records = []
    for i in range(count):
        specific = i % 2 == 0
        records.append({
            "name": f"Prompt {i}",
            "prompt": "Amounts are in thousands of euros; a quarter starts in January, April, "
                      f"July or October. Rule {i}",
            "specific_ds": specific,
            "datasource_names": ["Sales", "HR"] if specific else [],
        })
    start = time.perf_counter()
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Sheet1"
    sheet.append(["Prompt Name", "Prompt Content", "Effective Datasources", "All Datasources"])
    for record in records:
        names = record["datasource_names"]
        sheet.append([record["name"], record["prompt"],
                      ", ".join(names) if names and record["specific_ds"] else "",
                      "N" if record["specific_ds"] else "Y"])
    out = io.BytesIO()
    book.save(out)
    return time.perf_counter() - start, count


def cell(value):
    return "" if value is None else str(value).strip()


def import_(path, streaming):
    start = time.perf_counter()
    book = openpyxl.load_workbook(path, read_only=streaming, data_only=True)
    entries = []
    for sheet in book.worksheets:
        rows = sheet.iter_rows(values_only=True)
        next(rows, None)
        for row in rows:
            cells = [cell(v) for v in (list(row) + [None] * 4)[:4]]
            if not any(cells):
                continue
            entries.append({
                "name": cells[0],
                "prompt": cells[1],
                "datasource_names": [p.strip() for p in cells[2].split(",")] if cells[2] else [],
                "specific_ds": cells[3].lower().strip() not in ("y", "yes", "true"),
            })
    return time.perf_counter() - start, len(entries)


if __name__ == "__main__":
    if sys.argv[1] == "export":
        seconds, rows = export(int(sys.argv[2]))
    else:
        seconds, rows = import_(sys.argv[2], streaming=sys.argv[1] == "import")
    print(f"{seconds * 1000:.0f} ms  {rows / seconds:,.0f} rows/s")
