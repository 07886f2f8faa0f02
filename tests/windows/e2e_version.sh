#!/usr/bin/env bash
# The project version in the executables' resources: launcher.exe's version
# record and both executables' manifests.
#   e2e_version.sh <build folder>
# shellcheck source=tests/windows/e2e_windows.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_windows.sh" "$1"
python3 - "$bin" "$(cache_value CMAKE_PROJECT_VERSION)" <<'PY'
import pathlib, sys
folder, version = pathlib.Path(sys.argv[1]), sys.argv[2]
def utf16(text):
    return text.encode("utf-16-le")
exe = (folder / "launcher.exe").read_bytes()
# The version record's strings are UTF-16 and end with a zero unit.
for key in ("FileVersion", "ProductVersion"):
    at = exe.find(utf16(key + "\0"))
    if at < 0 or exe.find(utf16(version + "\0"), at, at + 64) < 0:
        sys.exit(f"launcher.exe: no {key} {version} in the version record")
for name in ("launcher.exe", "launcher-cli.exe"):
    identity = f'name="quorvel.Launcher" version="{version}.0"'.encode()
    if identity not in (folder / name).read_bytes():
        sys.exit(f"{name}: the manifest does not carry version {version}.0")
PY
