#!/usr/bin/python3
"""The Gmsh importer on small hand-written meshes, broken in one way each: every refusal is one
line naming the file and where, with exit status 1; and the spatial indexes behind the geometry
checks, against brute force over all pairs."""

import unittest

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


if __name__ == "__main__":
    unittest.main()
