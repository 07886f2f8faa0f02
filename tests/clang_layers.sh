#!/usr/bin/env bash
# The library layers built once more, with clang, whose thread-safety analysis
# checks what base/thread_annotations.h says of the locks (cmake/clang.cmake
# makes its reports errors, as the main build does a dropped Result).
#
#   clang_layers.sh <source dir> <build dir> <clang++> <clang> <jobs> <target>...
#
# The build is kept in <build dir>/clang-layers between runs, so that only a
# changed file is compiled again. Only the libraries are built, without
# optimisation or debug information: the check is the compiler's analysis,
# not the code it makes.
set -euo pipefail

source_dir="$1"
build_dir="$2/clang-layers"
cxx="$3"
cc="$4"
jobs="$5"
shift 5

mkdir -p "$build_dir"
if ! cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG= -DCMAKE_C_FLAGS_DEBUG= \
    -DLAUNCHER_GUI=OFF -DLAUNCHER_TESTS=OFF >"$build_dir/configure.log" 2>&1; then
    cat "$build_dir/configure.log"
    exit 1
fi
start=$SECONDS
if ! cmake --build "$build_dir" -j "$jobs" --target "$@" >"$build_dir/build.log" 2>&1; then
    # Everything but ninja's progress lines: the diagnostics.
    grep -v '^\[[0-9]*/[0-9]*\] ' "$build_dir/build.log" | head -200
    echo "FAIL: clang's build of $* (whole log: $build_dir/build.log)"
    exit 1
fi
echo "clang built $* in $((SECONDS - start)) s"
