#!/usr/bin/env python3
"""Checks the Layout list of src/ in docs/layout.md against the tree.

Usage: layout_doc.py REPOSITORY

In the fenced block under "## Layout", the src/ part lists every layer
folder ("  base/ ...") and under it every module ("    log.*", "    error.h",
"    platform_posix.cpp"). "name.*" stands for the module's .h and .cpp (or
whichever of them exist); any other name is one file. Every source file of
src/ must be listed exactly once, under its own folder, and every listed
entry must exist. The CMakeLists.txt of each folder is the build, not a
module, and is not listed.
"""
import pathlib
import re
import sys

SOURCE_SUFFIXES = (".h", ".cpp", ".h.in")
LAYOUT_DOC = pathlib.Path("docs") / "layout.md"


def layout_block(doc):
    text = doc.read_text(encoding="utf-8")
    match = re.search(r"^## Layout\n+```\n(.*?)^```", text, re.S | re.M)
    if not match:
        sys.exit(f"{LAYOUT_DOC} has no fenced block under '## Layout'")
    return match.group(1).splitlines()


def listed_entries(lines):
    """(folder, entry) pairs of the src/ part: folder '' for files directly in src/."""
    entries = []
    inside = False
    folder = None
    for line in lines:
        if not line.strip():
            continue
        indent = len(line) - len(line.lstrip(" "))
        name = line.split()[0]
        if indent == 0:
            inside = name == "src/"
            folder = None
            continue
        if not inside:
            continue
        if indent == 2 and name.endswith("/"):
            folder = name[:-1]
        elif indent == 2:
            folder = None
            entries.append(("", name))
        elif indent == 4 and folder is not None:
            entries.append((folder, name))
        # Deeper lines continue a description.
    return entries


def files_of(src, folder, entry):
    base = src / folder if folder else src
    if entry.endswith(".*"):
        stem = entry[:-2]
        return {p for p in (base / (stem + ".h"), base / (stem + ".cpp")) if p.exists()}
    path = base / entry
    return {path} if path.exists() else set()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    repo = pathlib.Path(sys.argv[1])
    src = repo / "src"
    problems = []
    covered = {}
    for folder, entry in listed_entries(layout_block(repo / LAYOUT_DOC)):
        where = f"src/{folder}/{entry}" if folder else f"src/{entry}"
        found = files_of(src, folder, entry)
        if not found:
            problems.append(f"{LAYOUT_DOC} lists {where}, which is not in the tree")
        for path in found:
            if path in covered:
                problems.append(f"{LAYOUT_DOC} lists {path.relative_to(repo)} twice ({covered[path]} and {entry})")
            covered[path] = entry
    for path in sorted(src.rglob("*")):
        if path.is_file() and path.name.endswith(SOURCE_SUFFIXES) and path not in covered:
            problems.append(f"{path.relative_to(repo)} is not in {LAYOUT_DOC}'s Layout")
    for problem in problems:
        print(problem)
    if problems:
        sys.exit(1)
    print(f"{LAYOUT_DOC}'s Layout lists all {len(covered)} files of src/")


if __name__ == "__main__":
    main()
