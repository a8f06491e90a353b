#!/bin/sh
# Configures and builds one build tree. Usage: build.sh DIR [cmake options...]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: build.sh DIR [cmake options]}
shift
cmake -S "$top" -B "$dir" -G Ninja -DWQSDV_EMULATED_HOST=ON "$@" >/dev/null
ninja -C "$dir" ${NINJA_FLAGS:-}
