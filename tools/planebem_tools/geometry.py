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


def inside(points, chains):
    """True for the points inside the domain bounded by the chains (even-odd rule)."""
    a, b = segments(chains)
    return crossing_parity(points, a, b)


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
    """Nesting depth of every chain: the number of other chains that enclose it (each chain is
    probed at the midpoint of its first element)."""
    probes = np.array([(c[0] + c[1]) * 0.5 for c in chains])
    result = np.zeros(len(chains), dtype=int)
    for j, o in enumerate(chains):
        par = crossing_parity(probes, o, np.roll(o, -1, axis=0)).astype(int)
        par[j] = 0
        result += par
    return [int(v) for v in result]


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
    return clip_to_domain(p, chains, margin)


def clip_to_domain(p, chains, margin):
    """The points inside the domain whose distance from the boundary is at least `margin`."""
    p = p[inside(p, chains)]
    if len(p) and margin > 0:
        a, b = segments(chains)
        p = p[~near(p, a, b, margin)]
    return p


# ---------------------------------------------------------------------------------------------
# Spatial indexes. The tests below visit only the pairs (point, element) or (element, element)
# that share a bucket, so their cost grows with the number of points and elements, not with
# their product, for boundaries whose elements are of comparable length.

PAIR_CHUNK = 1 << 22     # candidate pairs handled at a time (bounds the memory of one step)


def _ranges(counts):
    """For counts c_0, c_1, ...: the owner k and the rank 0 .. c_k - 1 of every item of the
    concatenated runs."""
    counts = np.asarray(counts, dtype=np.int64)
    total = int(counts.sum())
    owner = np.repeat(np.arange(len(counts), dtype=np.int64), counts)
    first = np.cumsum(counts) - counts
    return owner, np.arange(total, dtype=np.int64) - first[owner]


def _chunks(counts, limit=PAIR_CHUNK):
    """Slices of consecutive owners whose counts add up to about `limit` at most (one owner
    alone may exceed it)."""
    c = np.cumsum(np.asarray(counts, dtype=np.int64))
    start, n = 0, len(c)
    while start < n:
        base = c[start - 1] if start else 0
        stop = int(np.searchsorted(c, base + limit, side="right"))
        stop = max(stop, start + 1)
        yield slice(start, min(stop, n))
        start = stop


def crossing_parity(points, a, b):
    """Parity of the crossings of a rightward ray from each point with the elements a -> b
    (all chains together), with the even-odd rule's half-open convention: an element counts
    when one end lies above the ray's height and the other does not.

    The elements are registered in the horizontal bands their height range overlaps; a point
    meets only the elements of its own band."""
    points = np.asarray(points, dtype=float).reshape(-1, 2)
    parity = np.zeros(len(points), dtype=bool)
    keep = a[:, 1] != b[:, 1]            # level elements are never crossed
    a, b = a[keep], b[keep]
    if len(a) == 0 or len(points) == 0:
        return parity
    ylo, yhi = np.minimum(a[:, 1], b[:, 1]), np.maximum(a[:, 1], b[:, 1])
    y0, y1 = float(ylo.min()), float(yhi.max())
    nb = int(min(max(1, len(a)), 1 << 22))
    while True:
        scale = nb / (y1 - y0)
        b0 = np.clip(((ylo - y0) * scale).astype(np.int64), 0, nb - 1)
        b1 = np.clip(((yhi - y0) * scale).astype(np.int64), 0, nb - 1)
        span = b1 - b0 + 1
        if int(span.sum()) <= 4 * len(a) + 4 * nb or nb == 1:
            break
        nb = max(1, nb // 4)
    seg, rank = _ranges(span)
    band = b0[seg] + rank
    order = np.argsort(band, kind="stable")
    seg, band = seg[order], band[order]
    band_first = np.searchsorted(band, np.arange(nb))
    band_count = np.bincount(band, minlength=nb)
    py = points[:, 1]
    live = np.nonzero((py >= y0) & (py <= y1))[0]
    pb = np.clip(((py[live] - y0) * scale).astype(np.int64), 0, nb - 1)
    counts = band_count[pb]
    hits = np.zeros(len(points), dtype=np.int64)
    for sl in _chunks(counts):
        own, rk = _ranges(counts[sl])
        p = live[sl][own]
        s = seg[band_first[pb[sl]][own] + rk]
        px, qy = points[p, 0], py[p]
        x1, yy1, x2, yy2 = a[s, 0], a[s, 1], b[s, 0], b[s, 1]
        straddle = (yy1 > qy) != (yy2 > qy)
        xcross = x1 + (qy - yy1) * (x2 - x1) / np.where(straddle, yy2 - yy1, 1.0)
        hit = straddle & (px < xcross)
        hits += np.bincount(p[hit], minlength=len(points))
    return (hits % 2).astype(bool)


class CellIndex:
    """Elements a -> b registered in the square cells of side h that their bounding boxes
    overlap; the cells are kept sparse (sorted keys), so a fine grid over a large domain costs
    only the cells the boundary meets."""

    def __init__(self, a, b, h, origin):
        self.h, self.origin = float(h), np.asarray(origin, dtype=float)
        lo = self.cell(np.minimum(a, b))
        hi = self.cell(np.maximum(a, b))
        nx, ny = hi[:, 0] - lo[:, 0] + 1, hi[:, 1] - lo[:, 1] + 1
        seg, rank = _ranges(nx * ny)
        ix = lo[seg, 0] + rank % nx[seg]
        iy = lo[seg, 1] + rank // nx[seg]
        key = self.key(ix, iy)
        order = np.argsort(key, kind="stable")
        self.seg, key = seg[order], key[order]
        self.keys, self.first, self.count = np.unique(key, return_index=True, return_counts=True)
        self.registrations = len(key)

    def cell(self, p):
        return np.floor((p - self.origin) / self.h).astype(np.int64)

    @staticmethod
    def key(ix, iy):
        return (ix + (1 << 30)) * (1 << 31) + (iy + (1 << 30))

    def lookup(self, keys):
        """First registration and count of each key (count 0 for a cell no element meets)."""
        at = np.minimum(np.searchsorted(self.keys, keys), len(self.keys) - 1)
        found = self.keys[at] == keys
        return self.first[at], np.where(found, self.count[at], 0)


def registrations_of(a, b, h):
    """How many cell registrations elements a -> b make on cells of side h."""
    ext = np.abs(b - a) / h
    return int(np.sum((np.floor(ext[:, 0]) + 2) * (np.floor(ext[:, 1]) + 2)))


def point_segment_distance(p, a, b):
    d = b - a
    dd = np.maximum(np.sum(d * d, axis=1), np.finfo(float).tiny)
    t = np.clip(np.sum((p - a) * d, axis=1) / dd, 0.0, 1.0)
    foot = a + t[:, None] * d
    return np.hypot(p[:, 0] - foot[:, 0], p[:, 1] - foot[:, 1])


def near(points, a, b, margin):
    """True for the points closer than `margin` to some element a -> b."""
    points = np.asarray(points, dtype=float).reshape(-1, 2)
    result = np.zeros(len(points), dtype=bool)
    if margin <= 0 or len(points) == 0 or len(a) == 0:
        return result
    h = float(margin)
    # Cells no smaller than the margin, so a point's 3 x 3 cells hold every element within
    # reach; coarser when long elements would cover too many cells.
    while registrations_of(a, b, h) > 8 * len(a) + 1000:
        h *= 2.0
    origin = np.minimum(a.min(axis=0), b.min(axis=0))
    index = CellIndex(a, b, h, origin)
    c = index.cell(points)
    for dx in (-1, 0, 1):
        for dy in (-1, 0, 1):
            todo = np.nonzero(~result)[0]
            if len(todo) == 0:
                return result
            first, count = index.lookup(index.key(c[todo, 0] + dx, c[todo, 1] + dy))
            for sl in _chunks(count):
                own, rk = _ranges(count[sl])
                p = todo[sl][own]
                s = index.seg[first[sl][own] + rk]
                close = point_segment_distance(points[p], a[s], b[s]) < margin
                result[p[close]] = True
    return result


def _orient(ax, ay, bx, by, cx, cy):
    return np.sign((bx - ax) * (cy - ay) - (by - ay) * (cx - ax))


def _on_segment(ax, ay, bx, by, cx, cy):
    """For c collinear with a -> b: whether c lies within the segment's box."""
    return ((np.minimum(ax, bx) <= cx) & (cx <= np.maximum(ax, bx)) &
            (np.minimum(ay, by) <= cy) & (cy <= np.maximum(ay, by)))


def segments_meet(p1, p2, q1, q2):
    """True where the closed segments p1 -> p2 and q1 -> q2 have a point in common."""
    o1 = _orient(p1[:, 0], p1[:, 1], p2[:, 0], p2[:, 1], q1[:, 0], q1[:, 1])
    o2 = _orient(p1[:, 0], p1[:, 1], p2[:, 0], p2[:, 1], q2[:, 0], q2[:, 1])
    o3 = _orient(q1[:, 0], q1[:, 1], q2[:, 0], q2[:, 1], p1[:, 0], p1[:, 1])
    o4 = _orient(q1[:, 0], q1[:, 1], q2[:, 0], q2[:, 1], p2[:, 0], p2[:, 1])
    proper = (o1 * o2 < 0) & (o3 * o4 < 0)
    touch = ((o1 == 0) & _on_segment(p1[:, 0], p1[:, 1], p2[:, 0], p2[:, 1], q1[:, 0], q1[:, 1])) | \
            ((o2 == 0) & _on_segment(p1[:, 0], p1[:, 1], p2[:, 0], p2[:, 1], q2[:, 0], q2[:, 1])) | \
            ((o3 == 0) & _on_segment(q1[:, 0], q1[:, 1], q2[:, 0], q2[:, 1], p1[:, 0], p1[:, 1])) | \
            ((o4 == 0) & _on_segment(q1[:, 0], q1[:, 1], q2[:, 0], q2[:, 1], p2[:, 0], p2[:, 1]))
    return proper | touch


def crosses_properly(p1, p2, q1, q2):
    """Whether two segments cross at a point interior to both (not merely touch)."""
    o = [float(_orient(*s, *t, *c)) for (s, t), c in
         (((p1, p2), q1), ((p1, p2), q2), ((q1, q2), p1), ((q1, q2), p2))]
    return o[0] * o[1] < 0 and o[2] * o[3] < 0


def common_point(p1, p2, q1, q2):
    """A point the two segments (which meet) have in common: an end of one lying on the
    other, or the crossing point."""
    for c, (s, t) in ((p1, (q1, q2)), (p2, (q1, q2)), (q1, (p1, p2)), (q2, (p1, p2))):
        if point_segment_distance(c[None, :], s[None, :], t[None, :])[0] == 0.0:
            return c
    d1, d2 = p2 - p1, q2 - q1
    den = d1[0] * d2[1] - d1[1] * d2[0]
    t = ((q1[0] - p1[0]) * d2[1] - (q1[1] - p1[1]) * d2[0]) / den
    return p1 + t * d1


def meeting_pairs(a, b, ia, ib):
    """Pairs (i, j), i < j, of elements a -> b that have a point in common, other than two
    elements that share an end node (node numbers ia, ib).
    Sorted by i, then j."""
    n = len(a)
    if n < 2:
        return np.zeros((0, 2), dtype=np.int64)
    length = np.hypot(*(b - a).T)
    h = max(2.0 * float(np.median(length)), np.finfo(float).tiny)
    while registrations_of(a, b, h) > 8 * n + 1000:
        h *= 2.0
    index = CellIndex(a, b, h, np.minimum(a.min(axis=0), b.min(axis=0)))
    found = []
    # Pairs inside each cell: a registration meets the later registrations of its cell.
    pos = np.arange(index.registrations, dtype=np.int64)
    cell_of = np.repeat(np.arange(len(index.keys)), index.count)
    later = index.first[cell_of] + index.count[cell_of] - 1 - pos
    for sl in _chunks(later):
        own, rk = _ranges(later[sl])
        i = index.seg[pos[sl][own]]
        j = index.seg[pos[sl][own] + 1 + rk]
        lo, hi = np.minimum(i, j), np.maximum(i, j)
        shares = (ia[lo] == ia[hi]) | (ia[lo] == ib[hi]) | (ib[lo] == ia[hi]) | (ib[lo] == ib[hi])
        cand = (lo != hi) & ~shares
        lo, hi = lo[cand], hi[cand]
        meet = segments_meet(a[lo], b[lo], a[hi], b[hi])
        if np.any(meet):
            found.append(np.column_stack([lo[meet], hi[meet]]))
    if not found:
        return np.zeros((0, 2), dtype=np.int64)
    pairs = np.unique(np.concatenate(found), axis=0)
    return pairs
