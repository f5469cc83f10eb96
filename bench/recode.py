#!/usr/bin/env python3
# vandrel: the same job in plain Python, for comparison: UTF-8 XML in, Windows-1251 with CR LF out.
"""Usage: recode.py INPUT OUTPUT"""

import sys

BOM = b"\xef\xbb\xbf"


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, "rb") as lines, open(target, "wb", buffering=1 << 17) as out:
        first = True
        for line in lines:
            line = line.rstrip(b"\n").replace(b"\r", b"")
            if first and line.startswith(BOM):
                line = line[len(BOM):]
            try:
                text = line.decode("utf-8").encode("cp1251", errors="replace")
            except UnicodeDecodeError:
                text = b""  # a line that does not decode comes out empty
            if first:
                text = text.replace(b'encoding="UTF-8"', b'encoding="windows-1251"', 1)
                first = False
            out.write(text + b"\r\n")


if __name__ == "__main__":
    main()
