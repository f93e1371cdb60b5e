#!/usr/bin/python3
"""The Gmsh importer on small hand-written meshes, broken in one way each: every refusal is one
line naming the file and where, with exit status 1; and the spatial indexes behind the geometry
checks, against brute force over all pairs and, for the segments that meet, against exact
arithmetic."""

import unittest
from fractions import Fraction

import support
from support import geometry, mesh, np


# A 4 by 4 square (nodes 1-4) with a square hole from (1, 1) to (2, 2) (nodes 5-8).
SQUARE = [(1, 0, 0), (2, 4, 0), (3, 4, 4), (4, 0, 4)]
HOLE = [(5, 1, 1), (6, 2, 1), (7, 2, 2), (8, 1, 2)]
RING = [(1, 1, 2, 1), (2, 2, 3, 1), (3, 3, 4, 1), (4, 4, 1, 1)]
HOLE_RING = [(5, 5, 6, 2), (6, 6, 7, 2), (7, 7, 8, 2), (8, 8, 5, 2)]
NAMES = '$PhysicalNames\n2\n1 1 "wall"\n1 2 "hole"\n$EndPhysicalNames\n'
BC = "wall potential 1\nhole flux 0\n"
WALL = '$PhysicalNames\n1\n1 1 "wall"\n$EndPhysicalNames\n'


def msh22(nodes, lines, names=NAMES):
    """A MSH 2.2 file of nodes (tag, x, y) and line elements (tag, a, b, physical tag)."""
    text = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n" + names
    text += f"$Nodes\n{len(nodes)}\n" + "".join(f"{t} {x} {y} 0\n" for t, x, y in nodes) + "$EndNodes\n"
    text += f"$Elements\n{len(lines)}\n" + "".join(f"{t} 1 2 {p} {p} {a} {b}\n" for t, a, b, p in lines)
    return text + "$EndElements\n"


V41 = """$MeshFormat
4.1 0 8
$EndMeshFormat
$PhysicalNames
1
1 1 "wall"
$EndPhysicalNames
$Entities
0 1 0 0
1 0 0 0 1 1 0 1 1 0
$EndEntities
$Nodes
1 3 1 3
1 1 0 3
1
2
3
0 0 0
1 0 0
0 1 0
$EndNodes
$Elements
1 3 1 3
1 1 1 3
1 1 2
2 2 3
3 3 1
$EndElements
"""


def moved(nodes, tag, x, y):
    return [(t, x, y) if t == tag else (t, a, b) for t, a, b in nodes]


class Refusals(support.TempDirCase):

    def test_broken_meshes(self):
        # (mesh text, condition file, words of the one-line refusal); {f} is the mesh file.
        good = msh22(SQUARE + HOLE, RING + HOLE_RING)
        lines = good.splitlines()
        cases = [
            (V41.replace("4.1 0 8", "4.0 0 8"), "wall potential 1\n", "{f}: line 2: mesh format 4.0 is not supported"),
            (V41.replace("1 3 1 3\n1 1 0 3", "1 3 1\n1 1 0 3"), "wall potential 1\n", "{f}: line 13: in $Nodes: expected"),
            (V41.replace("2 2 3\n", "2 2 x\n"), "wall potential 1\n", "{f}: line 26: in $Elements: expected"),
            (V41.replace("0 0 0\n1 0 0\n", "0 0\n0 1 0 0\n"), "wall potential 1\n",
             "{f}: line 18: in $Nodes: expected 'x y z', found '0 0'"),
            (V41.replace("1 1 2\n", "1 1 2 7\n"), "wall potential 1\n", "{f}: line 25: in $Elements: expected"),
            (V41.replace("1 3 1 3\n1 1 1 3", "1 4 1 4\n1 1 1 4"), "wall potential 1\n", "the section ends after 3 of 4"),
            (good.replace("8 1 2 2 2 8 5", "8 1 2 2 2 8 q"), BC, "{f}: line 29: in $Elements: expected"),
            (good.replace("1 0 0 0\n", "1 0 zero 0\n"), BC, "{f}: line 11: in $Nodes: expected 'tag x y z'"),
            ("\n".join(lines[:-3]) + "\n", BC, "{f}: line 27: $Elements (line 20) has no $EndElements"),
            ("\n".join(lines[:12]) + "\n", BC, "{f}: line 12: $Nodes (line 9) has no $EndNodes: the file ends early"),
            # A hole that crosses the outer boundary.
            (msh22(SQUARE + moved(HOLE, 6, 5, 1), RING + HOLE_RING), BC,
             "{f}: line element 2 (group 'wall', chain 1) and line element 5 (group 'hole', chain 2) cross at (4.0, 1.0)"),
            # Two overlapping holes.
            (msh22(SQUARE + HOLE + [(9, 1.5, 1.5), (10, 3, 1.5), (11, 3, 3), (12, 1.5, 3)],
                   RING + HOLE_RING + [(9, 9, 10, 2), (10, 10, 11, 2), (11, 11, 12, 2), (12, 12, 9, 2)]), BC,
             "and line element 9 (group 'hole', chain 3) cross at (2.0, 1.5)"),
            # A hole whose corner touches the outer boundary's side.
            (msh22(SQUARE + moved(HOLE, 6, 4, 1), RING + HOLE_RING), BC, "touch at (4.0, 1.0)"),
            # A hole's corner given its own node at the outer corner (3, 4 -> 4, 4).
            (msh22(SQUARE + moved(HOLE, 7, 4, 4), RING + HOLE_RING), BC, "nodes 3 and 7 coincide at (4.0, 4.0)"),
            # Node 6 defined twice, the second time elsewhere.
            (good.replace("8 1 2 0\n", "8 1 2 0\n6 2.5 1 0\n").replace("$Nodes\n8", "$Nodes\n9"), BC,
             "{f}: line 19: in $Nodes: node 6 is defined again at (2.5, 1.0), first at (2.0, 1.0) on line 16"),
            # An element that runs back along its predecessor, and a chain that crosses itself.
            (msh22(SQUARE + [(5, 2, 0)], [(1, 1, 2, 1), (2, 2, 5, 1), (3, 5, 3, 1), (4, 3, 4, 1), (5, 4, 1, 1)],
                   names=WALL), "wall potential 1\n",
             "line element 1 (group 'wall', chain 1) and line element 2 (group 'wall', chain 1) fold back over "
             "each other at node 2 (4.0, 0.0)"),
            (msh22(SQUARE, [(1, 1, 2, 1), (2, 2, 4, 1), (3, 4, 3, 1), (4, 3, 1, 1)], names=WALL), "wall potential 1\n",
             "line element 2 (group 'wall', chain 1) and line element 4 (group 'wall', chain 1) cross at (2.0, 2.0)"),
            (good, BC + "rim flux 0\n", "bc.txt: line 3: no such group 'rim' in {f} (its groups of line elements: 'hole', 'wall')"),
        ]
        for k, (text, bc, message) in enumerate(cases):
            with self.subTest(case=k, message=message):
                f = self.path(f"m{k}.msh")
                with open(f, "w") as out:
                    out.write(text)
                with open(self.path("bc.txt"), "w") as out:
                    out.write(bc)
                status, out, err = support.run_tool(mesh.main, ["gmsh", f, "--bc-file", self.path("bc.txt"),
                                                                "-o", self.path("o"), "--field", "none"])
                self.assertEqual(status, 1, out + err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(message.format(f=f), err)
        # The unbroken mesh imports, with its summary.
        with open(self.path("good.msh"), "w") as out:
            out.write(good)
        with open(self.path("bc.txt"), "w") as out:
            out.write(BC)
        out, _ = support.mesh_ok(self, ["gmsh", self.path("good.msh"), "--bc-file", self.path("bc.txt"),
                                        "-o", self.path("o"), "--field", "none"])
        self.assertIn("1 outer chain, 1 hole, 8 elements in 2 groups", out)
        self.assertIn("group 'hole': 4 elements, flux 0", out)

    def test_vertex_touching_a_side(self):
        # An outer-boundary vertex (the tip of a notch) on the interior of a hole's side. The
        # vertex ends one line element and starts the next, so two pairs touch the side; the
        # refusal names the lower-numbered of the two. Which chain holds the lower node tags (it
        # is numbered first), and whether the vertex has its chain's lowest tag (it starts the
        # chain), put the named element's touching end in each of its four roles: the start or
        # the end of the lower- or the higher-numbered element of the pair.
        # Outer nodes counter-clockwise, the notch's tip at position 4; the hole's side from
        # (3, 2) to (1, 2) holds the tip, (2, 2).
        outer = [(0, 0), (4, 0), (4, 4), (2.5, 4), (2, 2), (1.5, 4), (0, 4)]
        hole = [(1, 1), (3, 1), (3, 2), (1, 2)]

        def ring(points, first_tag, group):
            nodes = [(first_tag + k, x, y) for k, (x, y) in enumerate(points)]
            lines = [(first_tag + k, first_tag + k, first_tag + (k + 1) % len(points), group)
                     for k in range(len(points))]
            return nodes, lines

        tip = "touch at (2.0, 2.0)"
        cases = [
            # (outer nodes from the tip's position `start`, first tags of outer and hole, refusal)
            ("end of the lower element", 0, 1, 8,
             "line element 4 (group 'wall', chain 1) and line element 10 (group 'hole', chain 2) " + tip),
            ("start of the lower element", 4, 1, 8,
             "line element 1 (group 'wall', chain 1) and line element 10 (group 'hole', chain 2) " + tip),
            ("end of the higher element", 0, 5, 1,
             "line element 3 (group 'hole', chain 1) and line element 8 (group 'wall', chain 2) " + tip),
            ("start of the higher element", 4, 5, 1,
             "line element 3 (group 'hole', chain 1) and line element 5 (group 'wall', chain 2) " + tip),
            # The tip a quarter above the side: nothing touches, the mesh imports.
            ("clear of the side", 0, 1, 8, None),
        ]
        with open(self.path("bc.txt"), "w") as out:
            out.write(BC)
        for k, (role, start, otag, htag, message) in enumerate(cases):
            with self.subTest(role=role):
                pts = outer[start:] + outer[:start]
                if message is None:
                    pts = [(x, 2.25) if (x, y) == (2, 2) else (x, y) for x, y in pts]
                on, ol = ring(pts, otag, 1)
                hn, hl = ring(hole, htag, 2)
                f = self.path(f"touch{k}.msh")
                with open(f, "w") as out:
                    out.write(msh22(on + hn, ol + hl))
                argv = ["gmsh", f, "--bc-file", self.path("bc.txt"), "-o", self.path("o"), "--field", "none"]
                if message is None:
                    out, _ = support.mesh_ok(self, argv)
                    self.assertIn("1 outer chain, 1 hole, 11 elements in 2 groups", out)
                    continue
                status, out, err = support.run_tool(mesh.main, argv)
                self.assertEqual(status, 1, out + err)
                self.assertEqual(err.strip().splitlines(), [f"planebem-mesh: error: {f}: {message}"])

    def test_warnings_and_summary(self):
        # A declared group of dimension 1 with no element warns; so does its unused condition.
        names = '$PhysicalNames\n3\n1 1 "wall"\n1 2 "hole"\n1 3 "spare"\n$EndPhysicalNames\n'
        with open(self.path("w.msh"), "w") as out:
            out.write(msh22(SQUARE + HOLE, RING + HOLE_RING, names))
        for bc, words in ((BC, "'spare' of dimension 1 owns no line element\n"),
                          (BC + "spare flux 0\n", "owns no line element; its condition in")):
            with open(self.path("bc.txt"), "w") as out:
                out.write(bc)
            out, err = support.mesh_ok(self, ["gmsh", self.path("w.msh"), "--bc-file", self.path("bc.txt"),
                                              "-o", self.path("o"), "--field", "none"])
            self.assertIn("planebem-mesh: warning:", err)
            self.assertIn(words, err)
            self.assertIn("group 'wall': 4 elements, potential 1", out)
        # groups.dat maps the elements to their groups: the outer chain first, then the hole.
        with open(self.path("o", "groups.dat")) as f:
            self.assertEqual(f.read().splitlines()[1:], ["1 4 wall", "5 8 hole"])


# Exact arithmetic for the oracle of meeting_pairs: the floats are converted to fractions without
# rounding, and two closed segments meet where their parameters solve p1 + t (p2 - p1) =
# q1 + s (q2 - q1) within [0, 1], or, for segments on one line, where their parameter intervals
# overlap. The test's fixtures have no zero-length segment (neither has a mesh).

def exact(points):
    return [(Fraction(x), Fraction(y)) for x, y in points.tolist()]


def cross(u, v):
    return u[0] * v[1] - u[1] * v[0]


def sub(u, v):
    return (u[0] - v[0], u[1] - v[1])


def meet_exact(p1, p2, q1, q2):
    d1, d2, r = sub(p2, p1), sub(q2, q1), sub(q1, p1)
    den = cross(d1, d2)
    if den != 0:
        t, s = cross(r, d2) / den, cross(r, d1) / den
        return 0 <= t <= 1 and 0 <= s <= 1
    if cross(r, d1) != 0:
        return False                       # parallel lines
    dd = d1[0] * d1[0] + d1[1] * d1[1]
    t0 = (r[0] * d1[0] + r[1] * d1[1]) / dd
    t1 = t0 + (d2[0] * d1[0] + d2[1] * d1[1]) / dd
    return max(min(t0, t1), 0) <= min(max(t0, t1), 1)


def inside_of(c, p1, p2):
    """Whether the point c lies on the segment p1 -> p2 strictly between its ends."""
    d, r = sub(p2, p1), sub(c, p1)
    return cross(d, r) == 0 and 0 < r[0] * d[0] + r[1] * d[1] < d[0] * d[0] + d[1] * d[1]


def pairs_exact(a, b, ia, ib):
    """All pairs i < j that meet, those sharing an end number left out, and how many of them are
    an end of i inside j and an end of j inside i."""
    ea, eb = exact(a), exact(b)
    got, end_of_lower, end_of_higher = set(), 0, 0
    for i in range(len(ea)):
        for j in range(i + 1, len(ea)):
            if {ia[i], ib[i]} & {ia[j], ib[j]} or not meet_exact(ea[i], eb[i], ea[j], eb[j]):
                continue
            got.add((i, j))
            end_of_lower += inside_of(ea[i], ea[j], eb[j]) or inside_of(eb[i], ea[j], eb[j])
            end_of_higher += inside_of(ea[j], ea[i], eb[i]) or inside_of(eb[j], ea[i], eb[i])
    return got, end_of_lower, end_of_higher


def adversarial_sets(rng):
    """Segment sets on a grid of quarters (every orientation the code computes is exact), each
    as (name, a, b, ia, ib), shuffled so that every role falls on the lower- and the
    higher-numbered element of a pair. End numbers are distinct except where a set shares them."""
    sets = []

    def fresh(m):
        return np.arange(m), np.arange(m) + m

    # Random short segments, a few long ones across many cells.
    a = np.round(rng.uniform(0, 12, (140, 2)) * 4) / 4
    b = a + np.round(rng.normal(0, 0.6, (140, 2)) * 4) / 4
    b[:6] = a[:6] + np.round(rng.uniform(-10, 10, (6, 2)))
    b[np.all(a == b, axis=1)] += 0.25
    sets.append(("random", a, b) + fresh(140))
    # On four lines (level, upright, two slopes): overlaps, one inside another, ends meeting end
    # to end, disjoint pieces of one line.
    t0 = rng.integers(0, 24, 120)
    t1 = t0 + rng.integers(1, 6, 120) * rng.choice([-1, 1], 120)
    line = rng.integers(0, 4, 120)
    base = np.array([(0, 3), (5, 0), (0, 0), (1, 0.5)])[line]
    step = np.array([(0.5, 0), (0, 0.5), (0.25, 0.25), (0.25, 0.5)])[line]
    a, b = base + t0[:, None] * step, base + t1[:, None] * step
    sets.append(("collinear", a, b) + fresh(120))
    # Stars: spokes from a few centres, alternately starting and ending there; a third of the
    # spokes share their centre's end number (not reported), the others own a coincident node.
    c = np.repeat(np.array([(2, 2), (6, 3), (4, 7.5)]), 30, axis=0)
    tip = c + np.round(rng.uniform(-3, 3, (90, 2)) * 4) / 4
    tip[np.all(tip == c, axis=1)] += 1
    flip = np.arange(90) % 2 == 1
    a, b = np.where(flip[:, None], tip, c), np.where(flip[:, None], c, tip)
    ia, ib = fresh(90)
    share = np.arange(90) % 3 == 0
    centre_id = 1000 + np.arange(90) // 30
    ia, ib = np.where(share & ~flip, centre_id, ia), np.where(share & flip, centre_id, ib)
    sets.append(("shared ends", a, b, ia, ib))
    # T-touches: bases of n grid steps (a step of up to half a unit each way), and stems with
    # one end on a base's grid point strictly between its ends (the stem's start or its end, at
    # random).
    k = 60
    base_a = np.round(rng.uniform(0, 12, (k, 2)) * 4) / 4
    unit = rng.integers(-2, 3, (k, 2)) / 4
    unit[np.all(unit == 0, axis=1)] = (0.25, 0)
    n = rng.integers(2, 9, k)
    base_b = base_a + n[:, None] * unit
    foot = base_a + rng.integers(1, n)[:, None] * unit
    stem = foot + np.round(rng.normal(0, 1, (k, 2)) * 4) / 4
    stem[np.all(stem == foot, axis=1)] += 0.25
    up = rng.random(k) < 0.5
    a = np.concatenate([base_a, np.where(up[:, None], foot, stem)])
    b = np.concatenate([base_b, np.where(up[:, None], stem, foot)])
    sets.append(("T-touches", a, b) + fresh(2 * k))
    out = []
    for name, a, b, ia, ib in sets:
        perm = rng.permutation(len(a))
        out.append((name, a[perm], b[perm], ia[perm], ib[perm]))
    return out


def brute_parity(pts, a, b):
    px, py = pts[:, 0][:, None], pts[:, 1][:, None]
    x1, y1, x2, y2 = a[:, 0][None], a[:, 1][None], b[:, 0][None], b[:, 1][None]
    straddle = (y1 > py) != (y2 > py)
    with np.errstate(all="ignore"):
        xc = x1 + (py - y1) * (x2 - x1) / (y2 - y1)
    return (np.count_nonzero(straddle & (px < xc), axis=1) % 2).astype(bool)


class Index(unittest.TestCase):
    """The bucketed tests agree exactly with the tests over all pairs."""

    def test_against_all_pairs(self):
        rng = np.random.default_rng(7)
        for trial in range(12):
            with self.subTest(trial=trial):
                n = int(rng.integers(3, 400))
                t = np.sort(rng.uniform(0, 2 * np.pi, n))
                r = 1 + 0.3 * rng.uniform(-1, 1, n)
                outer = np.column_stack([r * np.cos(t), r * np.sin(t)])
                pts = rng.uniform(-1.5, 1.5, (1500, 2))
                if trial % 3 == 0:     # shared heights and level elements: the half-open rule
                    outer = np.round(outer * 4) / 4
                    pts = np.round(pts * 8) / 8
                hole = 0.3 * np.column_stack([np.cos(-t), np.sin(-t)])
                a, b = geometry.segments([outer, hole])
                np.testing.assert_array_equal(geometry.crossing_parity(pts, a, b), brute_parity(pts, a, b))
                margin = float(rng.uniform(0.01, 0.5))
                np.testing.assert_array_equal(geometry.near(pts, a, b, margin), geometry.distance(pts, a, b) < margin)
                # Random segments: the pairs that meet, neighbours (shared end numbers) left out.
                m = 300
                p = rng.uniform(0, 10, (m, 2))
                q = p + rng.normal(0, 0.4, (m, 2))
                if trial % 3 == 0:
                    p, q = np.round(p), np.round(q)
                ia, ib = np.arange(m), np.arange(m) + m
                got = {tuple(v) for v in geometry.meeting_pairs(p, q, ia, ib).tolist()}
                i, j = np.triu_indices(m, 1)
                meet = geometry.segments_meet(p[i], q[i], p[j], q[j])
                self.assertEqual(got, set(zip(i[meet].tolist(), j[meet].tolist())))
                self.assertGreater(len(got), 0)

    def test_segments_meet_cases(self):
        # (what, p1, p2, q1, q2, meet): an end of either segment on the other's interior, in each
        # of the four roles, and the near misses that share a line or a box with a touch.
        cases = [
            ("start of q on p", (0, 0), (4, 0), (2, 0), (2, 3), True),
            ("end of q on p", (0, 0), (4, 0), (2, 3), (2, 0), True),
            ("start of p on q", (2, 0), (2, 3), (0, 0), (4, 0), True),
            ("end of p on q", (2, 3), (2, 0), (0, 0), (4, 0), True),
            ("start of q on a slanted p", (0, 0), (3, 3), (1, 1), (0, 5), True),
            ("end of p on a slanted q", (5, 0), (2, 2), (4, 0), (1, 3), True),
            ("ends meet", (0, 0), (2, 1), (2, 1), (3, 0), True),
            ("crossing", (0, 0), (2, 2), (0, 2), (2, 0), True),
            ("overlap on one line", (0, 0), (3, 0), (2, 0), (5, 0), True),
            ("q inside p on one line", (0, 0), (6, 6), (4, 4), (2, 2), True),
            ("end to end on one line", (0, 1), (0, 3), (0, 3), (0, 5), True),
            ("apart on one line", (0, 0), (1, 0), (2, 0), (3, 0), False),
            ("apart on one upright line", (0, 0), (0, 1), (0, 2), (0, 3), False),
            ("apart on one slanted line", (0, 0), (1, 1), (2, 2), (3, 3), False),
            ("p's line through q's end, short of it", (0, 0), (1, 0), (2, 0), (2, 3), False),
            ("q stops short of p", (0, 0), (4, 0), (2, 0.25), (2, 3), False),
            ("parallel", (0, 0), (4, 0), (0, 1), (4, 1), False),
            ("end of q past the end of p", (0, 0), (2, 2), (2.25, 2.25), (3, 0), False),
        ]
        p1, p2, q1, q2 = (np.array([c[k] for c in cases], dtype=float) for k in range(1, 5))
        got = geometry.segments_meet(p1, p2, q1, q2)
        for k, (what, *_, meet) in enumerate(cases):
            with self.subTest(what):
                self.assertEqual(bool(got[k]), meet)
                self.assertEqual(meet_exact(*exact(np.array(cases[k][1:5], dtype=float))), meet)

    def test_meeting_pairs_against_exact_arithmetic(self):
        rng = np.random.default_rng(25)
        for name, a, b, ia, ib in adversarial_sets(rng):
            with self.subTest(name):
                want, end_of_lower, end_of_higher = pairs_exact(a, b, ia.tolist(), ib.tolist())
                got = [tuple(v) for v in geometry.meeting_pairs(a, b, ia, ib).tolist()]
                self.assertEqual(sorted(set(got) ^ want), [], "pairs that only one side finds")
                self.assertEqual(got, sorted(want))
                # The fixture holds what it is meant to: pairs meeting with an end of the lower-
                # and of the higher-numbered element on the other's interior.
                self.assertGreater(end_of_lower, 0)
                self.assertGreater(end_of_higher, 0)


if __name__ == "__main__":
    unittest.main()
