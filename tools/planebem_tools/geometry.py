"""Closed chains of straight boundary elements.

A boundary is a list of chains; a chain is the (n, 2) array of its nodes in order, closed by an
element from the last node back to the first. The domain lies on the left of every chain: the
outer boundary runs counter-clockwise, a hole clockwise. Element k of a chain runs from node k to
node k + 1; its normal, as the program computes it, is the direction of the element turned
clockwise by a right angle, which points out of the domain.
"""

import numpy as np


def signed_area(xy):
    """Shoelace area of a closed chain: positive when it runs counter-clockwise."""
    x, y = xy[:, 0], xy[:, 1]
    return 0.5 * float(np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y))


def segments(chains):
    """Start and end points of every element, chain after chain: two (nelem, 2) arrays."""
    a = np.concatenate([c for c in chains])
    b = np.concatenate([np.roll(c, -1, axis=0) for c in chains])
    return a, b


def midpoints_normals(a, b):
    """Midpoints and unit normals of elements from a to b, with the program's own arithmetic."""
    xym = np.empty_like(a)
    xym[:, 0] = (a[:, 0] + b[:, 0]) * 0.5
    xym[:, 1] = (a[:, 1] + b[:, 1]) * 0.5
    length = np.sqrt((b[:, 1] - a[:, 1]) ** 2 + (a[:, 0] - b[:, 0]) ** 2)
    vnorm = np.empty_like(a)
    vnorm[:, 0] = (b[:, 1] - a[:, 1]) / length
    vnorm[:, 1] = (a[:, 0] - b[:, 0]) / length
    return xym, vnorm, length


def crossings(points, xy):
    """Parity of the crossings of a rightward ray from each point with one closed chain."""
    px = points[:, 0][:, None]
    py = points[:, 1][:, None]
    x1, y1 = xy[:, 0][None, :], xy[:, 1][None, :]
    x2, y2 = np.roll(xy[:, 0], -1)[None, :], np.roll(xy[:, 1], -1)[None, :]
    straddle = (y1 > py) != (y2 > py)
    with np.errstate(divide="ignore", invalid="ignore"):
        xcross = x1 + (py - y1) * (x2 - x1) / (y2 - y1)
    hit = straddle & (px < xcross)
    return np.count_nonzero(hit, axis=1) % 2


def inside(points, chains, block=2048):
    """True for the points inside the domain bounded by the chains (even-odd rule)."""
    points = np.asarray(points, dtype=float).reshape(-1, 2)
    result = np.zeros(len(points), dtype=bool)
    for s in range(0, len(points), block):
        p = points[s:s + block]
        parity = np.zeros(len(p), dtype=int)
        for c in chains:
            parity ^= crossings(p, c)
        result[s:s + block] = parity.astype(bool)
    return result


def distance(points, a, b, block=1024):
    """Distance from each point to the nearest element (segments a -> b)."""
    points = np.asarray(points, dtype=float).reshape(-1, 2)
    d = b - a
    dd = np.maximum(np.sum(d * d, axis=1), np.finfo(float).tiny)
    out = np.empty(len(points))
    for s in range(0, len(points), block):
        p = points[s:s + block]
        rel = p[:, None, :] - a[None, :, :]
        t = np.clip(np.sum(rel * d[None, :, :], axis=2) / dd[None, :], 0.0, 1.0)
        foot = a[None, :, :] + t[:, :, None] * d[None, :, :]
        out[s:s + block] = np.sqrt(np.min(np.sum((p[:, None, :] - foot) ** 2, axis=2), axis=1))
    return out


def depth(chains):
    """Nesting depth of every chain: the number of other chains that enclose it."""
    result = []
    for i, c in enumerate(chains):
        probe = ((c[0] + c[1]) * 0.5)[None, :]
        result.append(sum(int(crossings(probe, o)[0]) for j, o in enumerate(chains) if j != i))
    return result


def orient(chains):
    """Turns every chain so that the domain lies on its left.

    A chain enclosed by an even number of others bounds the domain from outside and runs
    counter-clockwise; one enclosed by an odd number bounds a hole and runs clockwise.
    Returns the turned chains and, per chain, whether it was reversed.
    """
    out, flipped = [], []
    for c, k in zip(chains, depth(chains)):
        want_ccw = k % 2 == 0
        ccw = signed_area(c) > 0
        if ccw != want_ccw:
            out.append(c[::-1].copy())
            flipped.append(True)
        else:
            out.append(c)
            flipped.append(False)
    return out, flipped


def grid_points(chains, nx, ny, margin):
    """Cell-centred nx by ny grid over the boundary's bounding box, clipped to the points inside
    the domain whose distance from the boundary is at least `margin`."""
    allxy = np.concatenate(chains)
    lo, hi = allxy.min(axis=0), allxy.max(axis=0)
    xs = lo[0] + (np.arange(nx) + 0.5) * (hi[0] - lo[0]) / nx
    ys = lo[1] + (np.arange(ny) + 0.5) * (hi[1] - lo[1]) / ny
    gx, gy = np.meshgrid(xs, ys)
    p = np.column_stack([gx.ravel(), gy.ravel()])
    keep = inside(p, chains)
    p = p[keep]
    if len(p) and margin > 0:
        a, b = segments(chains)
        p = p[distance(p, a, b) >= margin]
    return p
