#!/usr/bin/env python3
"""Checks that each folder's public header is what other folders call.

usage: check_headers.py SRC_DIR

Every folder F of SRC_DIR has one public header, F/F.h. Each function that
header declares (or defines inline) must be called (or passed on to be
called) from a source or header outside F: another folder of SRC_DIR, or a source at its top (the program's
main()). A name only F itself, the tests and the fuzzers use belongs in
F/internal.h or in F's .cpp files. Prints every name that nothing outside
its folder calls and exits 1, or exits 0.
"""

import os
import re
import sys


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    return re.sub(r'"(?:\\.|[^"\\])*"', '""', text)


def declared_functions(header):
    """Names of the functions declared at the top level of header."""
    with open(header, encoding="utf-8") as f:
        text = strip_comments(f.read())
    text = re.sub(r"^\s*#[^\n]*", " ", text, flags=re.M)
    text = re.sub(r"__attribute__\s*\(\(.*?\)\)", " ", text, flags=re.S)
    names = []
    statement = ""
    depth = 0
    for c in text:
        if depth == 0:
            statement += c
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        if depth == 0 and c in ";}":
            names += function_of(statement)
            statement = ""
    return names


def function_of(statement):
    s = " ".join(statement.split())
    if re.match(r"^(extern|using|typedef|enum|struct|class|union|static_assert|namespace)\b", s):
        return []
    m = re.match(r"^[\w:<>,\s\*&]*?\b(\w+)\s*\(", s)
    if not m or m.group(1) in ("operator", "decltype", "sizeof"):
        return []
    return [m.group(1)]


def sources(folder):
    for name in sorted(os.listdir(folder)):
        if name.endswith((".cpp", ".h")):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                yield strip_comments(f.read())


def main():
    src = sys.argv[1]
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    text_of = {d: "\n".join(sources(os.path.join(src, d))) for d in folders}
    top = "\n".join(sources(src))
    unused = []
    for folder in folders:
        path = os.path.join(src, folder)
        headers = sorted(h for h in os.listdir(path) if h.endswith(".h") and h != "internal.h")
        declared = [(h, name) for h in headers for name in declared_functions(os.path.join(path, h))]
        for header, name in declared:
            # A call, or the function passed on to be called through a pointer.
            call = re.compile(r"\b%s\b" % re.escape(name))
            outside = [text_of[other] for other in folders if other != folder] + [top]
            if not any(call.search(text) for text in outside):
                unused.append("%s/%s: %s is called from nowhere outside %s/"
                              % (folder, header, name, folder))
    for line in unused:
        print(line)
    return 1 if unused else 0


if __name__ == "__main__":
    sys.exit(main())
