#!/usr/bin/env bash
# Set-up, build and the two everyday jobs of planebem.
#
#   bash tools/setup.sh run    install what is missing, build (Release), solve the shipped example
#   bash tools/setup.sh test   install what is missing, build (Release, warnings as errors), run
#                              the whole test suite
#   bash tools/setup.sh build  install what is missing and build only
#   bash tools/setup.sh deps   install what is missing only
#
# Debian packages are installed with apt-get only when one of them is missing. The build goes to
# ./build (override with PLANEBEM_BUILD_DIR).
set -euo pipefail

job=${1:-run}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PLANEBEM_BUILD_DIR:-$root/build}

# pybind11-dev and python3-dev build the Python module, python3-pytest runs its tests.
# libopenblas0-pthread is Debian's threaded OpenBLAS: the suite's determinism test loads it (and
# the reference libblas3/liblapack3) through LD_LIBRARY_PATH; the system's choice is left alone.
packages=(g++ cmake ninja-build make libgtest-dev libbenchmark-dev liblapack-dev libblas-dev
          libopenblas0-pthread python3 python3-numpy python3-matplotlib gmsh clang libclang-rt-14-dev
          libomp-dev pybind11-dev python3-dev python3-pytest libopenmpi-dev openmpi-bin)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ "$job" = deps ] && exit 0

jobs=$(nproc)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLANEBEM_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"

case "$job" in
  build) ;;
  run)
    case_dir=$build/run-square
    rm -rf "$case_dir"
    cp -r "$root/examples/square" "$case_dir"
    (cd "$case_dir" && "$build/src/run/planebem")
    echo
    echo "Result files of examples/square are in $case_dir:"
    echo "  output.dat  phi_boundary.plt  xy.plt  phi_domain.plt"
    ;;
  test)
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
    ;;
  *)
    echo "usage: bash tools/setup.sh [run|test|build|deps]" >&2
    exit 2
    ;;
esac
