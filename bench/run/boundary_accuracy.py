#!/usr/bin/python3
"""Boundary error of whole runs against an exact harmonic solution, and its dependence on N, on the
expansion orders and on where the model lies.

    boundary_accuracy.py --program BUILD/src/run/planebem [--case ellipse|polygon|plate]
                         [-n N ...] [--nexp P ...] [--tol T] [--prec IPREC PEPS]
                         [--centre X Y] [--shift S] [--threads K] [--keep DIR]

Cases (u = x^2 - y^2 about the model's own centre, so that every placement has the same exact
values):
  ellipse  semi-axes 2 and 0.5, nodes at equal parameter steps; the potential prescribed on the
           elements k (0-based) with k mod 3 = 0 or x_m > y_m (midpoint about the centre), the flux
           elsewhere
  polygon  the same ellipse with its nodes rounded to a grid of 2^-42, so that --shift S (a
           multiple of the grid, e.g. 1024) moves it exactly; the boundary values are computed from
           the unmoved nodes, so the moved case's input.dat differs only in its coordinates
  plate    a 4 x 2 plate whose corners are rounded to a radius of 0.4 (at a sharp corner the
           flux of constant elements keeps an error of order 1 whatever the mesh), with three
           circular holes (N split by perimeter); potential on the outer edge, flux on the holes

For each run one line: N, nexp, iterations, wall time, the largest error over the elements relative
to the largest exact unknown, and the element where it occurs. --keep writes the cases below DIR
(one folder per run) and leaves them there.
"""
import argparse
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np


def ellipse_nodes(n, a=2.0, b=0.5):
    t = 2.0 * np.pi * np.arange(n) / n
    return np.column_stack([a * np.cos(t), b * np.sin(t)])


def chain_elements(first, n):
    i = np.arange(n)
    return np.column_stack([first + i, first + (i + 1) % n])


def circle_nodes(n, cx, cy, r, clockwise):
    t = 2.0 * np.pi * np.arange(n) / n
    if clockwise:
        t = -t
    return np.column_stack([cx + r * np.cos(t), cy + r * np.sin(t)])


def rounded_rectangle(m, w, h, r):
    """m nodes at equal arc length, counter-clockwise, on a w x h rectangle with corners of radius r."""
    sides = [w - 2 * r, h - 2 * r, w - 2 * r, h - 2 * r]
    arc = 0.5 * np.pi * r
    total = sum(sides) + 4 * arc
    s = total * np.arange(m) / m
    pts = np.zeros((m, 2))
    # Pieces in order: bottom side, lower-right arc, right side, upper-right arc, ...
    starts = [(-w / 2 + r, -h / 2), (w / 2, -h / 2 + r), (w / 2 - r, h / 2), (-w / 2, h / 2 - r)]
    dirs = [(1, 0), (0, 1), (-1, 0), (0, -1)]
    centres = [(w / 2 - r, -h / 2 + r), (w / 2 - r, h / 2 - r), (-w / 2 + r, h / 2 - r), (-w / 2 + r, -h / 2 + r)]
    pos = 0.0
    for k in range(4):
        on = (s >= pos) & (s < pos + sides[k])
        t = s[on] - pos
        pts[on] = np.column_stack([starts[k][0] + dirs[k][0] * t, starts[k][1] + dirs[k][1] * t])
        pos += sides[k]
        on = (s >= pos) & (s < pos + arc)
        a0 = -0.5 * np.pi + 0.5 * np.pi * k
        ang = a0 + (s[on] - pos) / r
        pts[on] = np.column_stack([centres[k][0] + r * np.cos(ang), centres[k][1] + r * np.sin(ang)])
        pos += arc
    return pts


def plate(n):
    """Outer rounded rectangle counter-clockwise, three holes clockwise; N split by perimeter."""
    w, h, rc = 4.0, 2.0, 0.4
    holes = [(-1.0, 0.0, 0.45), (0.4, 0.3, 0.35), (1.3, -0.4, 0.25)]
    per = [2 * (w + h) - 8 * rc + 2 * np.pi * rc] + [2 * np.pi * r for _, _, r in holes]
    counts = [max(8, int(round(n * p / sum(per)))) for p in per]
    counts[0] += n - sum(counts)
    outer = rounded_rectangle(counts[0], w, h, rc)
    nodes = [outer]
    elems = [chain_elements(0, len(outer))]
    potential = [np.ones(len(outer), bool)]
    first = len(outer)
    for (cx, cy, r), k in zip(holes, counts[1:]):
        nodes.append(circle_nodes(k, cx, cy, r, clockwise=True))
        elems.append(chain_elements(first, k))
        potential.append(np.zeros(k, bool))
        first += k
    return np.concatenate(nodes), np.concatenate(elems), np.concatenate(potential)


def build_case(args, n):
    """Nodes (user coordinates), elements (0-based), the potential-prescribed mask, and the exact
    values per element (potential u at the midpoint, flux du/dn there), all about the model centre."""
    if args.case == "plate":
        xy, el, pot = plate(n)
    else:
        xy = ellipse_nodes(n)
        if args.case == "polygon":
            g = 2.0 ** -42
            xy = np.round(xy / g) * g
        el = chain_elements(0, n)
        pot = None
    a, b = xy[el[:, 0]], xy[el[:, 1]]
    mid = 0.5 * (a + b)
    d = b - a
    ln = np.hypot(d[:, 0], d[:, 1])
    nx, ny = d[:, 1] / ln, -d[:, 0] / ln
    u = mid[:, 0] ** 2 - mid[:, 1] ** 2
    q = 2 * mid[:, 0] * nx - 2 * mid[:, 1] * ny
    if pot is None:
        k = np.arange(len(el))
        pot = (k % 3 == 0) | (mid[:, 0] > mid[:, 1])
    # Placement: an exact shift of grid nodes, or a centre that rounds the input as a user's does.
    if args.shift:
        xy = xy + args.shift
    if args.centre:
        xy = xy + np.array(args.centre)
    return xy, el, pot, u, q


def counted(args, xy, el):
    """The elements whose error is counted (all of them; a hook for cases with corners)."""
    return np.ones(len(el), bool)


def write_case(d, args, n, nexp):
    xy, el, pot, u, q = build_case(args, n)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "input.fmm"), "w") as f:
        f.write(f"30 15 {nexp} {nexp} {args.tol!r}    maxl levmx nexp nloc tol\n")
        f.write("42 0 0 30 0    maxia ncellmx nleafmx nkrylov nwksz\n")
        if args.prec:
            f.write(f"{int(args.prec[0])} {args.prec[1]!r}    iprec peps\n")
    kind = np.where(pot, 1, 2)
    val = np.where(pot, u, q)
    with open(os.path.join(d, "input.dat"), "w") as f:
        f.write(f"{args.case}, u = x^2 - y^2\n{len(el)} 0\nnodes\n")
        f.write("".join(f"{i + 1} {x!r} {y!r}\n" for i, (x, y) in enumerate(xy.tolist())))
        f.write("elements\n")
        f.write("".join(f"{i + 1} {a + 1} {b + 1} {k} {v!r}\n"
                        for i, (a, b, k, v) in enumerate(zip(el[:, 0].tolist(), el[:, 1].tolist(),
                                                             kind.tolist(), val.tolist()))))
    return np.where(pot, q, u), counted(args, xy, el)


def run(program, d, threads):
    env = dict(os.environ)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    t0 = time.perf_counter()
    p = subprocess.run([program], cwd=d, env=env, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    return p.returncode, wall, p.stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True)
    ap.add_argument("--case", default="ellipse", choices=["ellipse", "polygon", "plate"])
    ap.add_argument("-n", type=int, nargs="+", default=[16000])
    ap.add_argument("--nexp", type=int, nargs="+", default=[45])
    ap.add_argument("--tol", type=float, default=1e-14)
    ap.add_argument("--prec", type=float, nargs=2, default=[1, 1e-8], metavar=("IPREC", "PEPS"))
    ap.add_argument("--centre", type=float, nargs=2)
    ap.add_argument("--shift", type=float, default=0.0)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--keep")
    args = ap.parse_args()
    program = os.path.abspath(args.program)
    print(f"{'N':>9} {'nexp':>4} {'iters':>5} {'wall s':>7} {'status':>6} {'error':>9}  element")
    for n in args.n:
        for nexp in args.nexp:
            base = args.keep or tempfile.mkdtemp(prefix="planebem-accuracy-")
            d = os.path.join(base, f"{args.case}-{n}-{nexp}") if args.keep else base
            exact, mask = write_case(d, args, n, nexp)
            status, wall, out = run(program, d, args.threads)
            steps = re.findall(r"^\s+(\d+)\s+[-+0-9.D]+\s+[-+0-9.D]+\s*$", out, re.M)
            iters = int(steps[-1]) if steps else -1
            sol = np.loadtxt(os.path.join(d, "phi_boundary.plt"), usecols=1)
            err = np.where(mask, np.abs(sol - exact), 0.0)
            worst = int(np.argmax(err))
            rel = err[worst] / np.max(np.abs(exact))
            print(f"{n:9d} {nexp:4d} {iters:5d} {wall:7.2f} {status:6d} {rel:9.2e}  {worst + 1}", flush=True)
            if not args.keep:
                shutil.rmtree(base)
    return 0


if __name__ == "__main__":
    sys.exit(main())
