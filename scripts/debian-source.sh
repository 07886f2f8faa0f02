# Debian source packages for the build: sourced by scripts/setup and
# scripts/build-windows, never run on its own.
#
# debian_source_tree PKG FOLDER unpacks Debian's source package PKG under
# FOLDER/PKG (once) and prints the folder of the unpacked tree. apt-get
# source needs deb-src entries; Debian 12 ships only binary ones, so the same
# archives are added as sources, in whichever format the machine uses.

debian_source_as_root=()
[ "$(id -u)" -eq 0 ] || debian_source_as_root=(sudo)

# (Read the whole answer: with pipefail, grep -q closing the pipe early would
# fail the pipeline and make the entries look missing.)
have_sources() { apt-cache showsrc xz-utils 2>/dev/null | grep -c '^Package:' >/dev/null; }

ensure_deb_src() {
    have_sources && return 0
    local added=0
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            "${debian_source_as_root[@]}" tee /etc/apt/sources.list.d/launcher-deb-src.sources >/dev/null
        added=1
    fi
    if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
            "${debian_source_as_root[@]}" tee /etc/apt/sources.list.d/launcher-deb-src.list >/dev/null
        added=1
    fi
    ((added)) || { echo "no Debian archive entry found to derive a deb-src entry from" >&2; exit 1; }
    printf '== %s\n' "added deb-src entries" >&2
    "${debian_source_as_root[@]}" apt-get update -q
    have_sources
}

debian_source_tree() {  # PKG FOLDER
    local pkg="$1" dir="$2/$1"
    if ! ls -d "$dir"/*/ >/dev/null 2>&1; then
        ensure_deb_src >&2
        rm -rf "$dir" && mkdir -p "$dir"
        # The newest version first; a mirror that lacks its files (the
        # security archive sometimes does) falls back to the next one listed.
        local version fetched=0
        (cd "$dir" && apt-get source -q "$pkg" >&2) && fetched=1
        if ((!fetched)); then
            for version in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -rV); do
                rm -rf "$dir" && mkdir -p "$dir"
                if (cd "$dir" && apt-get source -q "$pkg=$version" >&2); then fetched=1; break; fi
            done
        fi
        ((fetched)) || { echo "apt-get source $pkg failed" >&2; exit 1; }
    fi
    local tree
    tree="$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
    [ -n "$tree" ] || { echo "apt-get source $pkg unpacked nothing" >&2; exit 1; }
    printf '%s\n' "$tree"
}
