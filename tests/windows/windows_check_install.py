#!/usr/bin/env python3
"""Checks what launcher-cli.exe install printed and what it left on disk.

Usage: windows_check_install.py EVENTS STAGE INSTALL_DIR

EVENTS is the command's standard output (one JSON object per event), STAGE
the folder the archive was made from, INSTALL_DIR the Unix path of the
install folder the launcher wrote to. Prints what is wrong and exits 1, or
exits 0.
"""
import filecmp
import json
import os
import sys


def check_events(lines, archive_size, unpacked_total):
    errors = []
    events = []
    for number, line in enumerate(lines, 1):
        try:
            events.append(json.loads(line))
        except ValueError:
            errors.append(f"line {number} is not JSON: {line!r}")
    if errors:
        return errors
    kinds = [e.get("event") for e in events]
    if not kinds or kinds[0] != "Starting":
        errors.append(f"the first event is not Starting: {kinds[:1]}")
    if kinds[-1:] != ["Done"]:
        errors.append(f"the last event is not Done: {events[-1:]}")
    if kinds.count("Starting") != 1 or kinds.count("Done") != 1 or "Failed" in kinds:
        errors.append(f"unexpected events: {kinds}")
    # Starting, then every Downloading, then every Unpacking, then Done.
    order = {"Starting": 0, "Downloading": 1, "Unpacking": 2, "Done": 3}
    ranks = [order.get(k, -1) for k in kinds]
    if ranks != sorted(ranks) or -1 in ranks:
        errors.append(f"events out of order: {kinds}")
    for kind, total in (("Downloading", archive_size), ("Unpacking", unpacked_total)):
        seen = [e for e in events if e.get("event") == kind]
        if not seen:
            errors.append(f"no {kind} event")
            continue
        done = [e["done"] for e in seen]
        if done != sorted(done):
            errors.append(f"{kind} counts go backwards: {done}")
        if seen[-1]["done"] != total or any(e["total"] != total for e in seen):
            errors.append(f"{kind} does not end at {total}: {seen[-1]}")
    return errors


def files_under(root):
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = path
    return found


def main():
    events_file, stage, install_dir, archive = sys.argv[1:5]
    with open(events_file, encoding="utf-8") as f:
        lines = [line for line in f.read().splitlines() if line.strip()]
    expected = files_under(stage)
    unpacked_total = sum(os.path.getsize(p) for p in expected.values())
    errors = check_events(lines, os.path.getsize(archive), unpacked_total)

    got = files_under(install_dir)
    # The install record the job keeps beside the game's files (launcher-cli
    # verify reads it); not one of the archive's files.
    if got.pop(".launcher-record", None) is None:
        errors.append("the install record .launcher-record is missing")
    if set(got) != set(expected):
        errors.append(f"installed files differ: missing {sorted(set(expected) - set(got))}, "
                      f"extra {sorted(set(got) - set(expected))}")
    for rel in sorted(set(got) & set(expected)):
        if not filecmp.cmp(got[rel], expected[rel], shallow=False):
            errors.append(f"{rel} differs from the archived file")
    if os.path.exists(os.path.join(install_dir, ".launcher-cache")):
        errors.append(".launcher-cache was left behind")
    for error in errors:
        print(error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
