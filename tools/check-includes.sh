#!/usr/bin/env bash
# Include rules: `src/` is the one include root ("fmm/fmm.hpp"). A subsystem's public header is
# the one named after its folder (src/fmm/fmm.hpp, src/tree/tree.hpp, ...); every other header
# of src/X is internal to X and may be included only by src/X itself and by its tests and
# benchmarks (tests/X, bench/X). Every header of src/base is public. The library's header
# "planebem/planebem.hpp" (include/, the installed API) sits above all of them: src/run, which
# implements it, and the tests, benchmarks and fuzz targets may include it, the lower subsystems
# may not.
# Prints each violation as file:line and exits 1 when there is one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bad=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  inc=$(sed -n 's/^[[:space:]]*#include "\([^"]*\)".*/\1/p' <<<"${rest#*:}")
  case "$inc" in */*) ;; *) continue ;; esac   # a test's own local header
  if [ "$inc" = planebem/planebem.hpp ]; then
    case "$file" in
      src/run/*|tests/*|bench/*|fuzz/*) ;;
      *) echo "$file:$line: \"$inc\" (the library's API) is above ${file%/*}"; bad=1 ;;
    esac
    continue
  fi
  sub=${inc%%/*}
  name=$(basename "$inc" .hpp)
  [ -d "src/$sub" ] || { echo "$file:$line: \"$inc\" is not under src/"; bad=1; continue; }
  [ "$sub" = base ] && continue
  [ "$name" = "$sub" ] && continue
  owner=$(cut -d/ -f2 <<<"$file")
  [ "$owner" = "$sub" ] && continue
  echo "$file:$line: \"$inc\" is internal to src/$sub"
  bad=1
done < <(grep -rn '^[[:space:]]*#include "' src tests bench fuzz --include='*.hpp' --include='*.cpp')
if ((bad)); then exit 1; fi
echo "include rules hold"
