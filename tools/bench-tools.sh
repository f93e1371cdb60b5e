#!/bin/bash
# Cost of the users' tools on a large boundary: planebem-mesh gmsh on a generated MSH 4.1 file
# and planebem-plot on its run, each timed with its peak memory (GNU time).
#
#   bash tools/bench-tools.sh [ELEMENTS] [GRID] [WORKDIR]
#
# ELEMENTS (default 1000000) are shared by a unit circle and four round holes; GRID (default
# 400) is the --field grid:GRID, about 10^5 field points at the default. The plotter needs
# result files: they are written from the exact solution u = x^2 - y^2 (exact.dat), so the
# program itself is not run (set BENCH_SOLVE=1 to run build/src/run/planebem instead).
# MSH=2.2 writes the mesh in MSH 2.2 instead of 4.1.
# The figures to meet: under 30 s and 2 GB for each tool on one core.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
n=${1:-1000000}
grid=${2:-400}
work=${3:-$(mktemp -d /tmp/planebem-bench-tools.XXXXXX)}
mkdir -p "$work"
py=/usr/bin/python3
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1

"$py" - "$n" "$work/big.msh" "${MSH:-4.1}" <<'PY'
import sys
import numpy as np
n, path, version = int(sys.argv[1]), sys.argv[2], sys.argv[3]
# A circle of radius 2 (80 % of the elements) with four holes of radius 0.4 (5 % each).
circles = [(0.0, 0.0, 2.0, n - 4 * (n // 20))] + [(cx, cy, 0.4, n // 20) for cx, cy in
                                                 ((1, 0), (-1, 0), (0, 1), (0, -1))]
if version == "2.2":
    with open(path, "w") as f:
        f.write('$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$PhysicalNames\n2\n1 1 "rim"\n1 2 "holes"\n'
                '$EndPhysicalNames\n')
        f.write(f"$Nodes\n{n}\n")
        first = 1
        for cx, cy, r, m in circles:
            t = 2 * np.pi * np.arange(m) / m
            np.savetxt(f, np.column_stack([np.arange(first, first + m), cx + r * np.cos(t), cy + r * np.sin(t),
                                           np.zeros(m)]), fmt=["%d", "%.17g", "%.17g", "%.17g"])
            first += m
        f.write(f"$EndNodes\n$Elements\n{n}\n")
        first = 1
        for k, (cx, cy, r, m) in enumerate(circles):
            i = np.arange(m)
            phys = 1 if k == 0 else 2
            np.savetxt(f, np.column_stack([first + i, np.full(m, 1), np.full(m, 2), np.full(m, phys),
                                           np.full(m, k + 1), first + i, first + (i + 1) % m]), fmt="%d")
            first += m
        f.write("$EndElements\n")
    sys.exit(0)
elif version != "4.1":
    sys.exit(f"bench-tools.sh: MSH={version}: 2.2 or 4.1")
xyz, els, tag = [], [], 0
with open(path, "w") as f:
    f.write('$MeshFormat\n4.1 0 8\n$EndMeshFormat\n$PhysicalNames\n2\n1 1 "rim"\n1 2 "holes"\n'
            '$EndPhysicalNames\n')
    f.write(f"$Entities\n0 {len(circles)} 0 0\n")
    for k, (cx, cy, r, m) in enumerate(circles):
        f.write(f"{k + 1} {cx - r} {cy - r} 0 {cx + r} {cy + r} 0 1 {1 if k == 0 else 2} 0\n")
    f.write("$EndEntities\n")
    f.write(f"$Nodes\n{len(circles)} {n} 1 {n}\n")
    first = 1
    for k, (cx, cy, r, m) in enumerate(circles):
        t = 2 * np.pi * np.arange(m) / m
        f.write(f"1 {k + 1} 0 {m}\n")
        f.write("\n".join(map(str, range(first, first + m))) + "\n")
        np.savetxt(f, np.column_stack([cx + r * np.cos(t), cy + r * np.sin(t), np.zeros(m)]), fmt="%.17g")
        first += m
    f.write("$EndNodes\n")
    f.write(f"$Elements\n{len(circles)} {n} 1 {n}\n")
    first = 1
    for k, (cx, cy, r, m) in enumerate(circles):
        f.write(f"1 {k + 1} 1 {m}\n")
        i = np.arange(m)
        np.savetxt(f, np.column_stack([first + i, first + i, first + (i + 1) % m]), fmt="%d")
        first += m
    f.write("$EndElements\n")
PY
cat > "$work/bc.txt" <<'BC'
rim    potential  x**2 - y**2
holes  flux       2*x*nx - 2*y*ny
BC

measure() {   # label, command...: wall time and peak memory of one command
    local label=$1; shift
    /usr/bin/time -f "$label: %e s wall, %U s user, %M kB peak memory" "$@" > "$work/$label.log" 2> "$work/$label.time" \
        || { cat "$work/$label.log" "$work/$label.time"; exit 1; }
    tail -1 "$work/$label.time"
}

echo "mesh: $n elements, MSH ${MSH:-4.1}, grid:$grid, in $work, load $(cut -d' ' -f1 /proc/loadavg)"
measure import "$py" "$here/planebem-mesh" gmsh "$work/big.msh" --bc-file "$work/bc.txt" \
    --field "grid:$grid" --field "line:-2,0.2,2,0.2,2000" --exact "x**2 - y**2" -o "$work/run"
grep -o "wrote .* field points)" "$work/import.log"
if [ "${BENCH_SOLVE:-0}" = 1 ]; then
    (cd "$work/run" && OMP_NUM_THREADS=8 "$here/../build/src/run/planebem" > console.txt)
else
    "$py" - "$work/run" <<'PY'
import sys
import numpy as np
d = sys.argv[1]
rows = [ln for ln in open(f"{d}/exact.dat") if not ln.startswith("#")]
ne, nf = (int(v) for v in rows[0].split())
ex = np.array([float(ln.split()[1]) for ln in rows[1:1 + ne]])
fp = np.array([[float(v) for v in ln.split()] for ln in rows[1 + ne:]]).reshape(-1, 3)
np.savetxt(f"{d}/phi_boundary.plt", np.column_stack([np.arange(1, ne + 1), ex]), fmt="%13d    %.15g")
np.savetxt(f"{d}/phi_domain.plt", fp[:, [0, 2]], fmt="%19.8E")
PY
fi
measure plot "$py" "$here/planebem-plot" "$work/run"
