"""The input.fmm parameters chosen for a boundary.

The tree part of the choice replays the program's own tree construction on the element midpoints
(the same enclosing square, the same split lines, the same division rule), so the tools know how
many cells, leaves and block reals the run needs before it starts, and which depth stops adding
anything.
"""

import math
from dataclasses import dataclass

import numpy as np


@dataclass
class FmmParams:
    maxl: int = 30
    levmx: int = 0
    nexp: int = 20
    nloc: int = 20
    tol: float = 1e-8
    maxia: int = 42
    ncellmx: int = 0
    nleafmx: int = 0
    nkrylov: int = 30
    nwksz: int = 0
    iprec: int = None     # record 3: None = not written (the leaf-block preconditioner)
    peps: float = 1e-5
    igrad: int = 0        # record 3's third value: 1 asks for the gradient files


@dataclass
class TreeCounts:
    nlev: int
    ncell: int
    nleaf: int
    blockreals: int     # sum over the leaves of the squared element count
    largest_leaf: int   # most elements in one leaf


def enclosing_square(xym):
    """The square around the midpoints: centred on their bounding box, half side 0.525 times the
    larger extent."""
    xs, xl = float(np.min(xym[:, 0])), float(np.max(xym[:, 0]))
    ys, yl = float(np.min(xym[:, 1])), float(np.max(xym[:, 1]))
    xc, yc = (xs + xl) * 0.5, (ys + yl) * 0.5
    h = 0.525 * max(xl - xs, yl - ys)
    return xc - h, xc + h, yc - h, yc + h


def _exact_difference(x, c):
    """Whether x - c is exact in double precision (Knuth's two-sum error is zero)."""
    s = x - c
    bb = s - x
    return (x - (s - bb)) + (-c - bb) == 0.0


def frame_origin(nodes, field=None):
    """The origin of the frame the program works in: per axis, the middle of the nodes' range
    rounded to a multiple of the power of two at or above four times the larger extent, or 0
    where that would not move every node and field point exactly."""
    nodes = np.asarray(nodes, dtype=float).reshape(-1, 2)
    field = np.zeros((0, 2)) if field is None or len(field) == 0 else np.asarray(field, float).reshape(-1, 2)
    lo, hi = nodes.min(axis=0), nodes.max(axis=0)
    extent = float(np.max(hi - lo))
    if not (extent > 0.0) or not np.isfinite(extent):
        return 0.0, 0.0
    g = float(np.ldexp(1.0, int(np.frexp(extent)[1]) - 1 + 3))   # 2^(ilogb(extent) + 3)
    origin = []
    for k in (0, 1):
        mid = 0.5 * lo[k] + 0.5 * hi[k]
        c = float(np.rint(mid / g) * g) if np.isfinite(mid) else 0.0
        v = np.concatenate([nodes[:, k], field[:, k]])
        origin.append(c if np.all(_exact_difference(v, c)) else 0.0)
    return origin[0], origin[1]


def program_midpoints(a, b, field=None):
    """The element midpoints as the program forms them for its tree: in its frame (frame_origin of
    the nodes a, b (n, 2 each) and the field points), halved sums of the moved nodes."""
    a = np.asarray(a, dtype=float)
    b = np.asarray(b, dtype=float)
    c = np.array(frame_origin(np.concatenate([a, b]), field))
    return ((a - c) + (b - c)) * 0.5


def tree_counts(xym, maxl, levmx):
    """Counts of the tree the program builds on these midpoints with this maxl and levmx."""
    xmin, xmax, ymin, ymax = enclosing_square(xym)
    level = [(0, np.arange(len(xym)))]   # (icode, element indices) of the cells of one level
    ncell, nleaf, blockreals, largest, nlev = 1, 0, 0, 0, 1
    lev = 0
    while levmx >= 1 and level:
        v = 2 ** lev
        dx, dy = (xmax - xmin) / v, (ymax - ymin) / v
        nxt = []
        for code, idx in level:
            n = len(idx)
            if not (n > maxl or (lev <= 1 and n != 0)):
                continue
            iy, ix = code // v, code % v
            xsplit = (ix + 0.5) * dx + xmin
            ysplit = (iy + 0.5) * dy + ymin
            low = xym[idx, 1] <= ysplit
            left = xym[idx, 0] <= xsplit
            for oy, ox, sel in ((0, 0, low & left), (0, 1, low & ~left), (1, 0, ~low & left), (1, 1, ~low & ~left)):
                child = idx[sel]
                if len(child) == 0:
                    continue
                ncell += 1
                nlev = lev + 1
                ccode = (2 * iy + oy) * 2 * v + (2 * ix + ox)
                if lev >= 1 and (len(child) <= maxl or lev + 1 == levmx):
                    nleaf += 1
                    blockreals += len(child) ** 2
                    largest = max(largest, len(child))
                else:
                    nxt.append((ccode, child))
        if lev + 1 >= levmx:
            break
        level = nxt
        lev += 1
    return TreeCounts(nlev, ncell, nleaf, blockreals, largest)


def default_capacities(nelem, maxl):
    """The capacities the program uses when input.fmm gives 0 for them."""
    ncellmx = max(100, (4 * nelem) // maxl)
    nleafmx = max(100, ncellmx // 2)
    return ncellmx, nleafmx, maxl * maxl * nleafmx


# Expansion orders with the hierarchical preconditioner's tol 1e-10: 25 below this many
# elements, 30 from it on (the measured rule of docs/parameters.md: at 10^6 elements orders 25
# leave an error of 1.8e-5, orders 30 the 2.1e-6 that the tolerance allows).
ORDERS_30_FROM = 100000


def orders_for(n):
    """nexp = nloc for a run of n elements at tol 1e-10."""
    return 30 if n >= ORDERS_30_FROM else 25


# The smallest skeleton tolerance the program accepts in record 3 with iprec 1 and the largest
# its default takes: the program's hier_peps_min and hier_peps_default_max.
PEPS_MIN, PEPS_DEFAULT_MAX = 1e-12, 1e-5


def default_peps(tol):
    """The program's default skeleton tolerance for the GMRES tolerance tol (record 3's peps <= 0):
    sqrt(tol) between PEPS_MIN and PEPS_DEFAULT_MAX; tol <= 0 is the solver's default 500 * 1.11e-16."""
    t = tol if tol > 0 else 500.0 * 1.11e-16
    return min(max(math.sqrt(t), PEPS_MIN), PEPS_DEFAULT_MAX)


# From this many elements on, the tools ask for the hierarchical preconditioner (record 3 of
# input.fmm); below it the leaf-block preconditioner does as well at less set-up cost.
HIERARCHICAL_FROM = 2000


def choose(xym, maxl=None, levmx=None, nexp=None, nloc=None, tol=None, nkrylov=None, prec="auto"):
    """Parameters for a run on these midpoints; an argument given overrides the choice.

    maxl: 30 (the near-field work and the leaf blocks grow with it, the far-field work shrinks).
    levmx: the smallest depth (at least 2, at most 15) at which no leaf holds more than maxl
    elements; a deeper limit would create no further cell.
    nexp = nloc = 20 and tol = 1e-8: the expansions are then accurate well below the tolerance.
    nkrylov: 30, capped at the number of elements.
    Capacities: 0 (the program's defaults) when the defaults hold the tree; otherwise the
    tree's own needs.
    prec: "leaf" (no record 3), "hier" (record 3 "1 peps", peps = default_peps(tol): the value
    the program itself would take for peps 0) or "auto" (hier from HIERARCHICAL_FROM elements
    on). With the hierarchical preconditioner a tight tolerance is cheap, so the defaults become
    tol 1e-10 and nexp = nloc = orders_for(N): 25, and 30 from ORDERS_30_FROM elements on.
    """
    n = len(xym)
    p = FmmParams()
    hier = prec == "hier" or (prec == "auto" and n >= HIERARCHICAL_FROM)
    p.maxl = maxl if maxl is not None else 30
    p.nexp = nexp if nexp is not None else (orders_for(n) if hier else 20)
    p.nloc = nloc if nloc is not None else p.nexp
    p.tol = tol if tol is not None else (1e-10 if hier else 1e-8)
    if hier:
        p.iprec, p.peps = 1, default_peps(p.tol)
    p.nkrylov = nkrylov if nkrylov is not None else max(1, min(30, n))
    if levmx is not None:
        p.levmx = levmx
        counts = tree_counts(xym, p.maxl, levmx)
    else:
        # A deeper limit never makes the largest leaf larger, so the smallest depth that is
        # enough is found by bisection over 2 .. 15 (15 when none is enough).
        lo, hi = 2, 15
        while lo < hi:
            mid = (lo + hi) // 2
            if tree_counts(xym, p.maxl, mid).largest_leaf <= p.maxl:
                hi = mid
            else:
                lo = mid + 1
        p.levmx = lo
        counts = tree_counts(xym, p.maxl, lo)
    dcell, dleaf, dblk = default_capacities(n, p.maxl)
    if counts.ncell > dcell or counts.nleaf > dleaf or counts.blockreals > dblk:
        p.ncellmx = max(counts.ncell, dcell)
        p.nleafmx = max(counts.nleaf, dleaf)
        p.nwksz = max(counts.blockreals, p.maxl * p.maxl * p.nleafmx)
    return p, counts
