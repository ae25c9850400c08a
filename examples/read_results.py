"""Reads the trajectory table of a results file (resp1.txt) by its fixed
widths, as docs/cellbalance.md describes them, and prints it.

Splitting the rows at blanks (pandas' sep=r"\\s+", awk, str.split) misreads
them where an ion is absent from the medium: its potential difference is
written as the single character 0 right after the field before it
("39.20" is muk 39.2 and mul 0). Reading by widths gets every row right.

    python3 examples/read_results.py resp1.txt

The rows also come straight from a run, without any text, in the Python
package: cellbalance.run("datap1.txt").rows.
"""

import sys

# The table's fields and widths; a potential difference of an ion absent
# from the medium is the one character "0" instead.
FIELDS = [("t", 6), ("U", 6), ("na", 7), ("k", 7), ("l", 7), ("cl", 7), ("VA1000", 7),
          ("mun", 7), ("muk", 7), ("mul", 7), ("mucl", 7),
          ("prna", 10), ("prk", 10), ("prl", 10), ("prcl", 10)]


def read_rows(path):
    """The rows of the trajectory table as dicts of floats."""
    with open(path, newline="", encoding="ascii") as results:
        lines = results.read().split("\r\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("     t  U"))
    rows = []
    for line in lines[start + 2:]:
        if not line[:6].strip().isdigit():  # the parameter echo, or the end of a cut run
            break
        row, at = {}, 0
        for name, width in FIELDS:
            if name.startswith("mu") and line[at:at + 1] == "0":
                width = 1
            row[name] = float(line[at:at + width])
            at += width
        rows.append(row)
    return rows


if __name__ == "__main__":
    shown = ["t", "U", "na", "k", "l", "cl", "mun", "muk", "mul", "mucl", "prna"]
    print(" ".join(f"{name:>8}" for name in shown))
    for row in read_rows(sys.argv[1] if len(sys.argv) > 1 else "resp1.txt"):
        print(" ".join(f"{row[name]:8g}" for name in shown))
