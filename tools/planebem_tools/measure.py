"""measure-parameters: the tables of docs/parameters.md, measured with a built planebem.

Each case is written by the shape generator, solved by the program, and compared with a dense
solve of the same discrete system (planebem_tools.dense), which isolates what the fast multipole
product and the GMRES tolerance cost in accuracy, and with the exact solution, which shows the
discretisation error that bounds what any parameter can buy.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from . import dense, files, mesh

CASES = {
    "circle": ["circle", "--radius", "0.5", "--function", "x2-y2"],
    "plate": ["polygon", "--outer", "0,0 3,0 3,2 0,2", "--hole", "0.5,0.5 1.3,0.5 1.3,1.5 0.5,1.5",
              "--hole", "1.8,0.6 2.5,0.6 2.5,1.4 1.8,1.4", "--function", "expcos"],
}


def solve(program, workdir, case, n, threads, **fmm):
    """Generates and solves one case; returns the run's numbers."""
    d = os.path.join(workdir, f"{case}-{n}")
    argv = ["shapes"] + CASES[case] + ["-n", str(n), "-o", d, "--field", "none"]
    # The tables of parameters.md are of the leaf-block preconditioner at every size.
    fmm.setdefault("prec", "leaf")
    for k, v in fmm.items():
        argv += [f"--{k}", str(v)]
    with open(os.devnull, "w") as null:
        saved = sys.stdout
        sys.stdout = null
        try:
            status = mesh.main(argv)
        finally:
            sys.stdout = saved
    if status != 0:
        raise SystemExit(f"planebem-mesh {' '.join(argv)} failed")
    t0 = time.perf_counter()
    r = subprocess.run([program], cwd=d, capture_output=True, text=True,
                       env=dict(os.environ, OMP_NUM_THREADS=str(threads)))
    wall = time.perf_counter() - t0
    degenerate = "degenerate scale" in r.stdout
    rep = files.read_output_dat(os.path.join(d, "output.dat"))
    mem = float(re.search(r"large block am\s*=\s*(\S+)", r.stdout).group(1))
    sol = files.read_columns(os.path.join(d, "phi_boundary.plt"), 2)[:, 1]
    iters = rep.history[-1][0] if rep.history else 0
    return dict(dir=d, status=rep.status, iters=iters, wall=wall, mem=mem, sol=sol, degenerate=degenerate)


def reference(d):
    m = files.read_input_dat(os.path.join(d, "input.dat"))
    _, ex, _, _ = files.read_exact(os.path.join(d, "exact.dat"))
    return dense.solve(m.xyn, m.lnod, m.bctype, m.bcvalue), ex


def rel(a, b):
    return float(np.linalg.norm(a - b) / np.linalg.norm(b))


def table(head, rows):
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    print()


def load():
    """The one-minute load average, to read the timings by."""
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def orders_table(args, program, work):
    n = args.n_accuracy
    print(f"FMM accuracy: tol 1e-13, maxl 30, {n} elements, error of the solution against the dense solve\n")
    rows = []
    for nexp in (4, 6, 8, 10, 12, 15, 20, 25, 30):
        row = [str(nexp)]
        for case in CASES:
            r = solve(program, work, case, n, args.threads, nexp=nexp, tol=1e-13, nkrylov=60)
            ref, ex = reference(r["dir"])
            row += [f"{rel(r['sol'], ref):.1e}", f"{r['iters']} ({r['status']})"]
        rows.append(row)
    table(["nexp = nloc", "circle: error", "iterations (status)", "plate: error", "iterations (status)"], rows)


def tol_table(args, program, work):
    n = args.n_accuracy
    print(f"GMRES tolerance: nexp = nloc = 20, maxl 30, {n} elements\n")
    rows = []
    for tol in (1e-4, 1e-6, 1e-8, 1e-10, 1e-12):
        row = [f"{tol:.0e}"]
        for case in CASES:
            r = solve(program, work, case, n, args.threads, tol=tol)
            ref, ex = reference(r["dir"])
            row += [str(r["iters"]), f"{rel(r['sol'], ref):.1e}", f"{rel(r['sol'], ex):.1e}"]
        rows.append(row)
    table(["tol", "circle: iterations", "vs dense", "vs exact", "plate: iterations", "vs dense", "vs exact"], rows)


def maxl_table(args, program, work):
    for ns in args.n_speed:
        print(f"Leaf size: circle of {ns} elements, nexp = nloc = 20, tol 1e-8, {args.threads} threads, "
              f"load {load()} at the start\n")
        rows = []
        for maxl in (10, 20, 30, 40, 60, 80):
            r = solve(program, work, "circle", ns, args.threads, maxl=maxl)
            rows.append([str(maxl), str(r["iters"]), f"{r['wall']:.2f}", f"{r['mem']:.1f}", str(r["status"])])
        table(["maxl", "iterations", "wall time (s)", "block (Mb)", "status"], rows)
        print(f"(load {load()} at the end)\n")


def degenerate_table(args, program, work):
    """Flux error against the capacity of an ellipse with the potential prescribed all round,
    with either preconditioner, and whether the program's report names the degenerate scale."""
    n = args.n_degenerate
    print(f"Degenerate scale: ellipse of semi-axes 1.6 c and 0.4 c (logarithmic capacity c), u = e^x cos y, "
          f"potential prescribed all round, {n} elements, tol 1e-12\n")
    rows = []
    for c in (0.5, 0.8, 0.9, 0.95, 0.99, 0.999, 1.0, 1.001, 1.01, 1.05, 1.1, 1.2, 2.0):
        CASES["ellipse"] = ["ellipse", "--semi-axes", repr(1.6 * c), repr(0.4 * c), "--function", "expcos",
                            "--bc", "potential"]
        row = [str(c)]
        said = False
        for prec in ("leaf", "hier"):
            with open(os.devnull, "w") as null:
                saved_err = sys.stderr
                sys.stderr = null
                try:
                    r = solve(program, work, "ellipse", n, args.threads, prec=prec, tol=1e-12)
                finally:
                    sys.stderr = saved_err
            _, ex, _, _ = files.read_exact(os.path.join(r["dir"], "exact.dat"))
            row += [f"{r['iters']} ({r['status']})", f"{rel(r['sol'], ex):.1e}"]
            said = said or r["degenerate"]
        rows.append(row + ["yes" if said else "no"])
    del CASES["ellipse"]
    table(["capacity c", "leaf blocks: iterations (status)", "flux error vs exact", "hierarchical: iterations",
           "flux error vs exact", "report line"], rows)


def krylov_table(args, program, work):
    n = args.n_accuracy
    print(f"Krylov dimension: plate of {n} elements, nexp = nloc = 20, tol 1e-10\n")
    rows = []
    for nk in (5, 10, 20, 30, 60):
        r = solve(program, work, "plate", n, args.threads, nkrylov=nk, tol=1e-10)
        rows.append([str(nk), str(r["iters"]), str(r["status"]), f"{r['mem']:.1f}"])
    table(["nkrylov", "iterations", "status", "block (Mb)"], rows)


def crossover_table(args, program, work):
    """Whole runs with each preconditioner at the settings planebem-mesh writes for it: the leaf
    blocks with orders 20 and tol 1e-8, the hierarchical factorization with orders 25 and tol
    1e-10. Wall time of the program, the best of three runs."""
    print(f"Preconditioner crossover: whole runs, leaf blocks (orders 20, tol 1e-8) against the "
          f"hierarchical factorization (orders 25, tol 1e-10, peps 1e-4), {args.threads} threads, best of 3, "
          f"load {load()} at the start\n")
    rows = []
    for n in (500, 1000, 2000, 4000, 8000):
        row = [str(n)]
        for case in CASES:
            for prec, extra in (("leaf", dict(nexp=20, tol=1e-8)), ("hier", dict(nexp=25, tol=1e-10))):
                runs = [solve(program, work, case, n, args.threads, prec=prec, **extra) for _ in range(3)]
                best = min(runs, key=lambda r: r["wall"])
                row += [f"{best['iters']} ({best['status']})", f"{best['wall']:.3f}"]
        rows.append(row)
    table(["N", "circle leaf: iterations", "wall (s)", "circle hier: iterations", "wall (s)",
           "plate leaf: iterations", "wall (s)", "plate hier: iterations", "wall (s)"], rows)
    print(f"(load {load()} at the end)\n")


TABLES = {"orders": orders_table, "tol": tol_table, "maxl": maxl_table, "degenerate": degenerate_table,
          "krylov": krylov_table, "crossover": crossover_table}


def main(argv=None):
    p = argparse.ArgumentParser(prog="measure-parameters", description=__doc__)
    p.add_argument("--program", required=True, help="the planebem executable")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--n-accuracy", type=int, default=2000, help="elements of the accuracy tables")
    p.add_argument("--n-speed", type=int, nargs="+", default=[20000], help="elements of the speed table")
    p.add_argument("--tables", default="orders,tol,maxl,degenerate,krylov",
                   help="comma-separated tables to measure, of " + ", ".join(TABLES) +
                        " (default: all but crossover)")
    p.add_argument("--n-degenerate", type=int, default=4096, help="elements of the degenerate-scale table")
    args = p.parse_args(argv)
    chosen = [t.strip() for t in args.tables.split(",") if t.strip()]
    for t in chosen:
        if t not in TABLES:
            p.error(f"unknown table '{t}' (tables: {', '.join(TABLES)})")
    program = os.path.abspath(args.program)
    work = tempfile.mkdtemp(prefix="planebem-measure-")
    try:
        for t in chosen:
            TABLES[t](args, program, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0
