"""Boundaries of simple shapes, as oriented chains with one part name per chain.

The outer chain runs counter-clockwise and is called "outer"; holes run clockwise and are called
"hole1", "hole2", ... (the annulus's inner circle is "inner").
"""

import math

import numpy as np

from . import ToolError
from . import geometry


def circle_nodes(n, cx, cy, a, b=None):
    """n nodes at equal steps of the angle parameter, counter-clockwise, from angle 0."""
    b = a if b is None else b
    t = 2.0 * np.pi * np.arange(n) / n
    return np.column_stack([cx + a * np.cos(t), cy + b * np.sin(t)])


def split_counts(lengths, n):
    """n elements shared out over pieces of the given lengths, in proportion to length and at
    least one each (largest remainders get the leftovers)."""
    k = len(lengths)
    if n < k:
        raise ToolError(f"{n} elements cannot cover {k} sides: give at least {k}")
    total = float(sum(lengths))
    share = [max(1.0, n * L / total) for L in lengths]
    counts = [max(1, int(math.floor(s))) for s in share]
    order = sorted(range(k), key=lambda i: share[i] - counts[i], reverse=True)
    i = 0
    while sum(counts) < n:
        counts[order[i % k]] += 1
        i += 1
    while sum(counts) > n:
        j = max((i for i in range(k) if counts[i] > 1), key=lambda i: counts[i] - share[i])
        counts[j] -= 1
    return counts


def polygon_nodes(vertices, counts):
    """Nodes of a closed polygon whose side s is cut into counts[s] equal elements."""
    pts = []
    nv = len(vertices)
    for s in range(nv):
        p, q = vertices[s], vertices[(s + 1) % nv]
        for k in range(counts[s]):
            t = k / counts[s]
            pts.append((p[0] + (q[0] - p[0]) * t, p[1] + (q[1] - p[1]) * t))
    return np.array(pts, dtype=float)


def parse_vertices(text, what):
    """Vertices from text "x,y x,y ..." (blanks or semicolons between points)."""
    pts = []
    for tok in text.replace(";", " ").split():
        parts = tok.split(",")
        if len(parts) != 2:
            raise ToolError(f"{what}: '{tok}' is not a point x,y")
        try:
            pts.append((float(parts[0]), float(parts[1])))
        except ValueError:
            raise ToolError(f"{what}: '{tok}' is not a point x,y") from None
    if len(pts) < 3:
        raise ToolError(f"{what}: a polygon needs at least 3 vertices")
    arr = np.array(pts)
    if abs(geometry.signed_area(arr)) == 0.0:
        raise ToolError(f"{what}: the polygon has no area")
    return arr


def polygons(outer, holes, n):
    """Outer polygon and holes (any orientation given) cut into n elements in all."""
    polys = [outer] + list(holes)
    oriented = []
    for k, p in enumerate(polys):
        ccw = geometry.signed_area(p) > 0
        want = k == 0
        oriented.append(p if ccw == want else p[::-1].copy())
    sides = []
    for p in oriented:
        sides += [float(np.hypot(*(p[(s + 1) % len(p)] - p[s]))) for s in range(len(p))]
    counts = split_counts(sides, n)
    chains, names, at = [], [], 0
    for k, p in enumerate(oriented):
        chains.append(polygon_nodes(p, counts[at:at + len(p)]))
        at += len(p)
        names.append("outer" if k == 0 else f"hole{k}")
    for k, h in enumerate(chains[1:], start=1):
        if not np.all(geometry.inside(h, chains[:1])):
            raise ToolError(f"hole {k} is not inside the outer polygon")
    return chains, names


def build(args):
    """Chains and part names of the shape named by args.shape."""
    cx, cy = args.centre
    n = args.n
    if args.shape == "circle":
        if n < 3:
            raise ToolError("a circle needs at least 3 elements")
        return [circle_nodes(n, cx, cy, args.radius)], ["outer"]
    if args.shape == "ellipse":
        if n < 3:
            raise ToolError("an ellipse needs at least 3 elements")
        a, b = args.semi_axes
        return [circle_nodes(n, cx, cy, a, b)], ["outer"]
    if args.shape in ("rectangle", "square"):
        w, h = (args.side, args.side) if args.shape == "square" else args.size
        if w <= 0 or h <= 0:
            raise ToolError("the sides must be positive")
        v = np.array([(cx - w / 2, cy - h / 2), (cx + w / 2, cy - h / 2),
                      (cx + w / 2, cy + h / 2), (cx - w / 2, cy + h / 2)])
        return polygons(v, [], n)
    if args.shape == "annulus":
        R, r = args.radius, args.inner_radius
        if not 0 < r < R:
            raise ToolError("the annulus needs 0 < inner radius < outer radius")
        ni = args.n_inner if args.n_inner else max(3, int(round(n * r / (R + r))))
        no = n - ni
        if no < 3 or ni < 3:
            raise ToolError(f"{n} elements are too few for an annulus (3 on each circle at least)")
        outer = circle_nodes(no, cx, cy, R)
        inner = circle_nodes(ni, cx, cy, r)[::-1].copy()
        return [outer, inner], ["outer", "inner"]
    if args.shape == "polygon":
        if not args.outer:
            raise ToolError("the polygon needs --outer \"x,y x,y ...\"")
        outer = parse_vertices(args.outer, "--outer")
        holes = [parse_vertices(h, f"--hole {k + 1}") for k, h in enumerate(args.hole or [])]
        return polygons(outer, holes, n)
    raise ToolError(f"unknown shape '{args.shape}'")
