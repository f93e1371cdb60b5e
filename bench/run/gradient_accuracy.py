#!/usr/bin/python3
"""Whole runs with igrad 1 on a circle and an ellipse with u = e^x cos y: the error of the interior
gradient at points farther than 0.1 from the boundary and of the boundary gradient, and their
order under refinement.

    gradient_accuracy.py --program BUILD/src/run/planebem [-n N ...] [--case circle|ellipse ...]
                         [--terms P] [--tol T] [--threads K] [--keep DIR]

The circle has radius 0.8, the ellipse semi-axes 2 and 1, both about the origin with nodes at
equal parameter steps (on the circle of radius 1, whose logarithmic capacity is 1, the boundary
solution of these mixed conditions itself loses accuracy from about 10^4 elements on, and the
gradient with it); the potential is prescribed on the elements whose midpoint has y > 0, the flux on
the others (so the type changes at two points). The field points are those of a 50 x 50 grid over
the bounding box that lie inside and farther than 0.1 from every node (so about 0.1 from the
boundary and more). input.fmm: maxl 30, levmx 15, nexp = nloc = P (30), tol T (1e-12), record 3
"0 0 1".

Per run one line: N, the wall time, the largest relative error |grad u - exact| / |exact| over the
field points and over the element midpoints (all, and away from the two points where the type
changes, farther than 0.05 from them), the observed orders log2(e(N/2) / e(N)) against the
previous N, and the interior error relative to the field's scale instead of pointwise: the largest
|grad u - exact| over the field points divided by the largest |exact| there ("vs max").
"""
import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

SHAPES = {"circle": (0.8, 0.8), "ellipse": (2.0, 1.0)}


def exact_grad(x, y):
    return np.column_stack([np.exp(x) * np.cos(y), -np.exp(x) * np.sin(y)])


def write_case(d, shape, n, terms, tol):
    a, b = SHAPES[shape]
    t = 2.0 * np.pi * np.arange(n) / n
    xyn = np.column_stack([a * np.cos(t), b * np.sin(t)])
    p1, p2 = xyn, np.roll(xyn, -1, axis=0)
    mid = 0.5 * (p1 + p2)
    e = p2 - p1
    length = np.hypot(e[:, 0], e[:, 1])
    normal = np.column_stack([e[:, 1], -e[:, 0]]) / length[:, None]
    g = exact_grad(mid[:, 0], mid[:, 1])
    potential = mid[:, 1] > 0
    value = np.where(potential, np.exp(mid[:, 0]) * np.cos(mid[:, 1]), np.sum(g * normal, axis=1))
    gx, gy = np.meshgrid(np.linspace(-a, a, 50), np.linspace(-b, b, 50))
    cand = np.column_stack([gx.ravel(), gy.ravel()])
    cand = cand[(cand[:, 0] / a) ** 2 + (cand[:, 1] / b) ** 2 < 1.0]
    dist = np.full(len(cand), np.inf)
    for k in range(0, n, 2000):
        dd = np.hypot(cand[:, None, 0] - xyn[None, k:k + 2000, 0], cand[:, None, 1] - xyn[None, k:k + 2000, 1])
        dist = np.minimum(dist, dd.min(axis=1))
    xyf = cand[dist > 0.1]
    lines = [f"{shape} with u = e^x cos y, {n} elements", f"{n} {len(xyf)}", "nodes: number x y"]
    lines += [f"{k + 1} {x!r} {y!r}" for k, (x, y) in enumerate(xyn.tolist())]
    lines.append("elements: number first-node second-node type value")
    lines += [f"{k + 1} {k + 1} {(k + 1) % n + 1} {1 if p else 2} {v!r}"
              for k, (p, v) in enumerate(zip(potential.tolist(), value.tolist()))]
    lines.append("field points: number x y")
    lines += [f"{j + 1} {x!r} {y!r}" for j, (x, y) in enumerate(xyf.tolist())]
    with open(os.path.join(d, "input.dat"), "w") as f:
        f.write("\n".join(lines) + "\n")
    cells = max(100, 8 * n // 30)
    with open(os.path.join(d, "input.fmm"), "w") as f:
        f.write(f"30 15 {terms} {terms} {tol!r}\n42 {cells} {cells} 30 0\n1 0 1    iprec peps igrad\n")
    return mid, potential


def run(program, d, threads):
    env = dict(os.environ)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    t0 = time.monotonic()
    r = subprocess.run([program], cwd=d, env=env, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"planebem failed in {d} (status {r.returncode}):\n{r.stdout[-2000:]}")
    return time.monotonic() - t0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--program", required=True)
    p.add_argument("-n", type=int, nargs="+", default=[2500, 5000, 10000])
    p.add_argument("--case", nargs="+", choices=sorted(SHAPES), default=["circle", "ellipse"])
    p.add_argument("--terms", type=int, default=30)
    p.add_argument("--tol", type=float, default=1e-11)
    p.add_argument("--threads", type=int, default=0)
    p.add_argument("--keep")
    args = p.parse_args()
    root = args.keep or tempfile.mkdtemp(prefix="gradient-accuracy-")
    print(f"{'case':8} {'N':>8} {'points':>7} {'wall s':>7} {'interior':>10} {'order':>6} "
          f"{'boundary':>10} {'away':>10} {'order':>6} {'vs max':>10}")
    for shape in args.case:
        prev = None
        for n in args.n:
            d = os.path.join(root, f"{shape}-{n}")
            os.makedirs(d, exist_ok=True)
            mid, potential = write_case(d, shape, n, args.terms, args.tol)
            wall = run(args.program, d, args.threads)
            gd = np.loadtxt(os.path.join(d, "grad_domain.plt"))
            ex = exact_grad(gd[:, 0], gd[:, 1])
            err = np.hypot(*(gd[:, 2:] - ex).T)
            e_in = float(np.max(err / np.hypot(*ex.T)))
            e_scale = float(np.max(err) / np.max(np.hypot(*ex.T)))
            gb = np.loadtxt(os.path.join(d, "grad_boundary.plt"))
            exb = exact_grad(mid[:, 0], mid[:, 1])
            rel = np.hypot(*(gb[:, 1:] - exb).T) / np.hypot(*exb.T)
            a = SHAPES[shape][0]
            away = np.minimum(np.hypot(mid[:, 0] - a, mid[:, 1]), np.hypot(mid[:, 0] + a, mid[:, 1])) > 0.05
            e_b, e_away = float(np.max(rel)), float(np.max(rel[away]))
            o_in = o_b = ""
            if prev is not None:
                o_in = f"{math.log(prev[1] / e_in) / math.log(n / prev[0]):6.2f}"
                o_b = f"{math.log(prev[2] / e_away) / math.log(n / prev[0]):6.2f}"
            print(f"{shape:8} {n:8d} {len(gd):7d} {wall:7.2f} {e_in:10.2e} {o_in:>6} {e_b:10.2e} {e_away:10.2e} {o_b:>6} {e_scale:10.2e}",
                  flush=True)
            prev = (n, e_in, e_away)
    if not args.keep:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
