#!/usr/bin/python3
"""The Gmsh importer, on a plate with two holes that the tests mesh with the gmsh command, in both
ASCII formats; each refusal; and the whole path .geo -> gmsh -2 -> planebem-mesh gmsh ->
planebem -> planebem-plot, checked against the exact solution u = x^2 - y^2."""

import csv
import os
import subprocess
import unittest

import support
from support import files, geometry, mesh, np, plot

support.require(command="gmsh")

from planebem_tools import gmshio  # noqa: E402

# A 3 by 2 plate with a circular hole and a square slot. The curves run in mixed directions and
# the hole's loop is given counter-clockwise, so the importer has to orient them itself.
PLATE = """
lc = {lc};
Point(1) = {{0, 0, 0, lc}}; Point(2) = {{3, 0, 0, lc}}; Point(3) = {{3, 2, 0, lc}}; Point(4) = {{0, 2, 0, lc}};
Line(1) = {{1, 2}}; Line(2) = {{3, 2}}; Line(3) = {{3, 4}}; Line(4) = {{1, 4}};
Point(5) = {{0.8, 1, 0, lc}}; Point(6) = {{1.2, 1, 0, lc}}; Point(7) = {{0.8, 1.4, 0, lc}};
Point(8) = {{0.4, 1, 0, lc}}; Point(9) = {{0.8, 0.6, 0, lc}};
Circle(5) = {{6, 5, 7}}; Circle(6) = {{7, 5, 8}}; Circle(7) = {{8, 5, 9}}; Circle(8) = {{9, 5, 6}};
Point(10) = {{1.8, 0.6, 0, lc}}; Point(11) = {{2.4, 0.6, 0, lc}}; Point(12) = {{2.4, 1.4, 0, lc}}; Point(13) = {{1.8, 1.4, 0, lc}};
Line(9) = {{10, 11}}; Line(10) = {{12, 11}}; Line(11) = {{12, 13}}; Line(12) = {{13, 10}};
Curve Loop(1) = {{1, -2, 3, -4}}; Curve Loop(2) = {{5, 6, 7, 8}}; Curve Loop(3) = {{9, -10, 11, 12}};
Plane Surface(1) = {{1, 2, 3}};
Physical Curve("long sides") = {{{long}}};
Physical Curve("ends") = {{2, 4}};
Physical Curve("hole") = {{5, 6, 7, 8}};
Physical Curve(7) = {{9, 10, 11, 12}};
Physical Surface("plate") = {{1}};
{extra}
"""

BC = """# group        type       value
"long sides"   potential  x**2 - y**2
ends           flux       2*x*nx - 2*y*ny     # the outward derivative of x^2 - y^2
hole           flux       2*x*nx - 2*y*ny
7              potential  x**2 - y**2         # an unnamed group goes by its number
"""


def chains_of(m):
    return [m.xyn[m.lnod[np.array(c), 0] - 1] for c in plot.chains_of_model(m)]


def exact_flux(p, n):
    return 2 * p[:, 0] * n[:, 0] - 2 * p[:, 1] * n[:, 1]


class GmshCase(support.TempDirCase):

    def make_mesh(self, fmt, lc=0.1, long="1, 3", extra="", name="plate"):
        geo = self.path(f"{name}.geo")
        with open(geo, "w") as f:
            f.write(PLATE.format(lc=lc, long=long, extra=extra))
        msh = self.path(f"{name}-{fmt}.msh")
        r = subprocess.run(["gmsh", "-2", geo, "-format", fmt, "-o", msh], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return msh

    def bc_file(self, text=BC):
        path = self.path("bc.txt")
        with open(path, "w") as f:
            f.write(text)
        return path

    def node_tag_at(self, msh, x, y):
        nodes = gmshio.read_msh(msh).nodes
        return [t for t, c in nodes.items() if abs(c[0] - x) < 1e-12 and abs(c[1] - y) < 1e-12][0]


class Import(GmshCase):

    def test_plate_with_holes_in_both_formats(self):
        dats = []
        for fmt in ("msh22", "msh41"):
            with self.subTest(fmt=fmt):
                msh = self.make_mesh(fmt)
                d = self.path(fmt)
                support.mesh_ok(self, ["gmsh", msh, "--bc-file", self.bc_file(), "-o", d, "--field", "grid:15",
                                       "--title", "plate with two holes"])
                m = files.read_input_dat(os.path.join(d, "input.dat"))
                with open(os.path.join(d, "input.dat")) as f:
                    dats.append(f.read())
                self.check_model(m, msh)
        self.assertEqual(dats[0], dats[1], "the two formats must give the same input.dat")

    def check_model(self, m, msh):
        n = m.nelem
        self.assertEqual(len(m.xyn), n)
        # Chains: element e runs from node e to node e + 1, except the last of each chain,
        # which closes back to the chain's first node.
        closing = [e for e in range(n) if m.lnod[e, 1] != e + 2]
        self.assertEqual(len(closing), 3)
        self.assertTrue(all(m.lnod[e, 0] == e + 1 for e in range(n)))
        starts = [0] + [e + 1 for e in closing[:-1]]
        for s, e in zip(starts, closing):
            self.assertEqual(m.lnod[e, 1], s + 1)
        # The outer boundary comes first and runs counter-clockwise, both holes clockwise.
        areas = [geometry.signed_area(m.xyn[s:e + 1]) for s, e in zip(starts, closing)]
        self.assertAlmostEqual(areas[0], 6.0, delta=1e-9)
        self.assertLess(areas[1], 0)
        self.assertLess(areas[2], 0)
        self.assertAlmostEqual(sum(areas), 6.0 - 0.48 - np.pi * 0.16, delta=0.02)
        # Every node is a node of the Gmsh mesh.
        coords = np.array([c[:2] for c in gmshio.read_msh(msh).nodes.values()])
        d = np.min(np.hypot(m.xyn[:, None, 0] - coords[None, :, 0], m.xyn[:, None, 1] - coords[None, :, 1]), axis=1)
        self.assertEqual(float(np.max(d)), 0.0)
        # Each element carries its group's condition, evaluated at its midpoint.
        a, b = m.ends()
        p, nv, _ = geometry.midpoints_normals(a, b)
        long_side = (np.abs(p[:, 1]) < 1e-9) | (np.abs(p[:, 1] - 2) < 1e-9)
        in_slot = (p[:, 0] > 1.7) & (p[:, 0] < 2.5) & (p[:, 1] > 0.5) & (p[:, 1] < 1.5)
        potential = long_side | in_slot
        np.testing.assert_array_equal(m.bctype, np.where(potential, 1, 2))
        u = p[:, 0] ** 2 - p[:, 1] ** 2
        np.testing.assert_allclose(m.bcvalue, np.where(potential, u, exact_flux(p, nv)), rtol=1e-13, atol=1e-13)
        # Normals point out of the domain, into the holes.
        chains = [m.xyn[s:e + 1] for s, e in zip(starts, closing)]
        self.assertFalse(np.any(geometry.inside(p + 1e-4 * nv, chains)))
        self.assertTrue(np.all(geometry.inside(p - 1e-4 * nv, chains)))

    def test_refusals(self):
        cases = [
            # One side of the plate in no group: Gmsh leaves it out, the chain is open at a corner.
            (dict(long="1"), BC, "open chain in group 'ends': node {n}", (3, 2)),
            # A tail hanging from a corner: three line elements meet at that corner.
            (dict(extra='Point(20) = {-1, -1, 0, lc}; Line(20) = {20, 1}; Physical Curve("tail") = {20};'),
             BC + "tail flux 0\n", "node {n} is shared by 3 line elements", (0, 0)),
            # The condition file misses a group, or names one the mesh does not have.
            ({}, BC.replace("hole ", "# hole "), "no boundary condition for the group 'hole'", None),
            ({}, BC + "rim potential 1\n", "line 6: no such group 'rim'", None),
            ({}, BC.replace("flux       2*x*nx - 2*y*ny     #", "flux 2*q #"), "unknown name 'q'", None),
            ({}, BC.replace("ends           flux", "ends heat"), "expected 'GROUP potential|flux VALUE'", None),
        ]
        for fmt in ("msh22", "msh41"):
            for k, (geo, bc, message, corner) in enumerate(cases):
                with self.subTest(fmt=fmt, message=message):
                    msh = self.make_mesh(fmt, lc=0.5, name=f"r{k}", **geo)
                    if corner is not None:
                        message = message.format(n=self.node_tag_at(msh, *corner))
                    status, out, err = support.run_tool(mesh.main, ["gmsh", msh, "--bc-file", self.bc_file(bc),
                                                                    "-o", self.path("r")])
                    self.assertEqual(status, 1, out)
                    self.assertIn(message, err)
                    self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_exact_expression(self):
        # --exact writes the exact unknown of every element (the flux by a difference along the
        # normal) and the exact potential of every field point.
        msh = self.make_mesh("msh41", lc=0.2)
        d = self.path("ex")
        support.mesh_ok(self, ["gmsh", msh, "--bc-file", self.bc_file(), "-o", d, "--field", "grid:10",
                               "--exact", "x**2 - y**2"])
        m = files.read_input_dat(os.path.join(d, "input.dat"))
        label, unknowns, xyf, phif = files.read_exact(os.path.join(d, "exact.dat"))
        self.assertEqual(label, "u = x**2 - y**2")
        a, b = m.ends()
        p, nv, _ = geometry.midpoints_normals(a, b)
        want = np.where(m.bctype == 1, exact_flux(p, nv), p[:, 0] ** 2 - p[:, 1] ** 2)
        np.testing.assert_allclose(unknowns, want, rtol=0, atol=1e-9)
        np.testing.assert_array_equal(xyf, m.xyf)
        np.testing.assert_allclose(phif, m.xyf[:, 0] ** 2 - m.xyf[:, 1] ** 2, rtol=0, atol=1e-12)
        status, _, err = support.run_tool(mesh.main, ["gmsh", msh, "--bc-file", self.bc_file(), "-o", d,
                                                      "--exact", "x**2 - z"])
        self.assertEqual(status, 1)
        self.assertIn("unknown name 'z'", err)

    def test_line_element_outside_every_group(self):
        # MSH 4.1: the side y = 2 saved in no group (Gmsh's SaveAll); the message names one of
        # its elements.
        msh = self.make_mesh("msh41", lc=0.5, long="1", extra="Mesh.SaveAll = 1;", name="all")
        status, _, err = support.run_tool(mesh.main, ["gmsh", msh, "--bc-file", self.bc_file(), "-o", self.path("o")])
        self.assertEqual(status, 1)
        self.assertIn("is outside every physical group", err)
        tag, a, b = (int(v) for v in err.split("line element ")[1].replace("(nodes", "").split(")")[0].split())
        nodes = gmshio.read_msh(msh).nodes
        self.assertEqual((nodes[a][1], nodes[b][1]), (2.0, 2.0))
        # MSH 2.2 drops the groups of every element when SaveAll is on, so this file is written
        # by hand: a unit square whose fourth side has physical tag 0.
        msh = self.path("square22.msh")
        with open(msh, "w") as f:
            f.write("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$PhysicalNames\n1\n1 1 \"wall\"\n$EndPhysicalNames\n"
                    "$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 1 1 0\n4 0 1 0\n$EndNodes\n$Elements\n4\n"
                    "1 1 2 1 1 1 2\n2 1 2 1 2 2 3\n3 1 2 1 3 3 4\n4 1 2 0 4 4 1\n$EndElements\n")
        status, _, err = support.run_tool(mesh.main, ["gmsh", msh, "--bc-file", self.bc_file("wall potential 1\n"),
                                                      "-o", self.path("o")])
        self.assertEqual(status, 1)
        self.assertIn("line element 4 (nodes 4 1) is outside every physical group", err)
        # With the fourth side in the group the same file imports.
        with open(msh) as f:
            text = f.read().replace("4 1 2 0 4 4 1", "4 1 2 1 4 4 1")
        with open(msh, "w") as f:
            f.write(text)
        support.mesh_ok(self, ["gmsh", msh, "--bc-file", self.bc_file("wall potential 1\n"), "-o", self.path("o"),
                               "--field", "none"])

    def test_open_chain_names_its_end_node(self):
        # A single open group: the message names the group and a node at one of its two ends.
        msh = self.make_mesh("msh41", lc=0.5, long="1", extra="", name="open")
        status, _, err = support.run_tool(mesh.main, ["gmsh", msh, "--bc-file", self.bc_file(), "-o", self.path("o")])
        ends = {self.node_tag_at(msh, 3, 0), self.node_tag_at(msh, 3, 2)}
        tag = int(err.split("node ")[1].split()[0])
        self.assertIn(tag, ends)


def doc_block(text, heading):
    """The first fenced block after a heading of the worked example."""
    part = text.split(heading, 1)[1]
    return part.split("```", 2)[1].split("\n", 1)[1]


class WholePath(GmshCase):
    """.geo -> gmsh -2 -> planebem-mesh gmsh -> planebem -> planebem-plot."""

    def test_worked_example_heat_balance(self):
        # The geometry and conditions are taken from the worked example itself, so the figures
        # it quotes are checked against what the tools compute today.
        support.require(module="matplotlib")
        with open(os.path.join(support.SOURCE, "docs", "worked-example.md")) as f:
            doc = f.read()
        with open(self.path("plate.geo"), "w") as f:
            f.write(doc_block(doc, "## 1. The geometry"))
        with open(self.path("bc.txt"), "w") as f:
            f.write(doc_block(doc, "## 3. Boundary conditions"))
        r = subprocess.run(["gmsh", "-2", self.path("plate.geo"), "-o", self.path("plate.msh")],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        d = self.path("run")
        support.mesh_ok(self, ["gmsh", self.path("plate.msh"), "--bc-file", self.path("bc.txt"), "-o", d,
                               "--field", "grid:60", "--field", "line:0.2,1,3,1,50"])
        support.run_program(self, d)
        status, out, err = support.run_tool(plot.main, [d])
        self.assertEqual(status, 0, err)
        with open(os.path.join(d, "groups.csv")) as f:
            rows = {r["group"]: r for r in csv.DictReader(f)}
        self.assertEqual(sorted(rows), ["cold end", "insulated", "pipe"])
        flux = {g: float(r["total_flux"]) for g, r in rows.items()}
        # The figures of the worked example, to the digits it quotes.
        self.assertAlmostEqual(flux["pipe"], 72.11, delta=0.005)
        self.assertAlmostEqual(flux["cold end"], -72.08, delta=0.005)
        self.assertAlmostEqual(float(rows["pipe"]["length"]), 2 * np.pi * 0.4, delta=2e-3)
        self.assertAlmostEqual(float(rows["cold end"]["length"]), 2.0, delta=1e-12)
        self.assertAlmostEqual(float(rows["pipe"]["mean_potential"]), 100.0, delta=1e-12)
        self.assertIn("pipe", out)
        # The heat balance: what enters through the pipe leaves through the cold end.
        self.assertLess(abs(sum(flux.values())) / flux["pipe"], 1e-3)
        self.assertEqual(float(rows["insulated"]["total_flux"]), 0.0)
        # boundary.csv holds the solution of every element once, with its group.
        m, sol, phif = support.results(d)
        with open(os.path.join(d, "boundary.csv")) as f:
            bc = list(csv.DictReader(f))
        self.assertEqual(sorted(int(r["element"]) for r in bc), list(range(1, m.nelem + 1)))
        t1 = m.bctype == 1
        for r in bc:
            e = int(r["element"]) - 1
            self.assertEqual(float(r["flux" if t1[e] else "potential"]), sol[e])
        # The probe line: its points in order along the line, in the plate, the potential
        # falling from the pipe towards the cold end; profile.csv holds them.
        with open(os.path.join(d, "profile.csv")) as f:
            prof = list(csv.DictReader(f))
        s = np.array([float(r["s"]) for r in prof])
        u = np.array([float(r["potential"]) for r in prof])
        self.assertTrue(np.all(np.diff(s) > 0))
        self.assertGreater(len(prof), 20)
        self.assertLess(len(prof), 50)     # the points inside the pipe are left out
        self.assertTrue(np.all(geometry.inside(np.array([[float(r["x"]), float(r["y"])] for r in prof]),
                                               chains_of(m))))
        np.testing.assert_array_equal(u, phif[-len(prof):])
        self.assertGreater(u[np.argmax(s > 1.0)], u[-1])

    def test_plate_with_holes_end_to_end(self):
        support.require(module="matplotlib")
        msh = self.make_mesh("msh41", lc=0.05)
        d = self.path("run")
        support.mesh_ok(self, ["gmsh", msh, "--bc-file", self.bc_file(), "-o", d, "--field", "grid:30"])
        support.run_program(self, d)
        m, sol, phif = support.results(d)
        a, b = m.ends()
        p, nv, _ = geometry.midpoints_normals(a, b)
        t1 = m.bctype == 1
        exact = np.where(t1, exact_flux(p, nv), p[:, 0] ** 2 - p[:, 1] ** 2)
        uf = m.xyf[:, 0] ** 2 - m.xyf[:, 1] ** 2
        # Bounds about twice those measured (corners keep the boundary error at a few per cent
        # in the RMS sense; the interior converges much faster).
        self.assertLess(np.linalg.norm(sol - exact) / np.linalg.norm(exact), 3e-2)
        self.assertLess(np.max(np.abs(phif - uf)) / np.max(np.abs(uf)), 2e-3)
        self.assertGreater(len(m.xyf), 200)

        status, out, err = support.run_tool(support.plot.main, [d, "-o", self.path("pictures")])
        self.assertEqual(status, 0, err)
        for name in ("boundary.png", "domain.png", "convergence.png"):
            with open(self.path("pictures", name), "rb") as f:
                head = f.read(24)
            self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n", name)
            self.assertGreater(os.path.getsize(self.path("pictures", name)), 20000, name)
        for name in ("boundary.vtk", "field.vtk"):
            self.assertGreater(os.path.getsize(self.path("pictures", name)), 1000, name)


if __name__ == "__main__":
    unittest.main()
