#!/usr/bin/python3
"""The shape generator: the files it writes, its refusals, and its cases solved by planebem
against the exact solution of the harmonic function that gave the boundary values."""

import os
import re
import shlex
import unittest

import support
from support import files, geometry, mesh, np

from planebem_tools import fmmparams, harmonic


def exact_errors(directory):
    """Errors of a finished run against its exact.dat: (max boundary error, RMS boundary error,
    max field error), each relative to the largest exact value of its kind. When only fluxes are
    prescribed the potential is fixed up to a constant, which is removed first."""
    m, sol, phif = support.results(directory)
    _, ex, xyf, phx = files.read_exact(os.path.join(directory, "exact.dat"))
    if np.all(m.bctype == 2):
        shift = np.mean(sol - ex)
        sol, phif = sol - shift, phif - shift
    e = sol - ex
    return (np.max(np.abs(e)) / np.max(np.abs(ex)), np.linalg.norm(e) / np.linalg.norm(ex),
            np.max(np.abs(phif - phx)) / np.max(np.abs(phx)))


class GeneratedFiles(support.TempDirCase):
    """What planebem-mesh shapes writes, checked against the geometry and the function."""

    CASES = [
        "circle --radius 0.5 --function x2-y2",
        "ellipse --semi-axes 2 1 --centre 1 -1 --function expcos --bc alternate",
        "annulus --radius 2 --inner-radius 1 --function lnr --bc outer-potential",
        "polygon --outer '0,0 4,0 4,3 0,3' --hole '1,1 2,1 2,2 1,2' --hole '2.5,1 3.5,1 3,2' --function xy",
        "rectangle --size 3 1 --function x --bc potential",
        "square --side 2 --function y --potential-where 'x < 0.3'",
    ]

    def test_files_match_geometry_and_function(self):
        for k, case in enumerate(self.CASES):
            with self.subTest(case=case):
                d = self.path(f"c{k}")
                support.mesh_ok(self, ["shapes"] + shlex.split(case) + ["-n", "96", "-o", d, "--field", "grid:9"])
                m = files.read_input_dat(os.path.join(d, "input.dat"))
                self.assertEqual(m.nelem, 96)
                self.assertEqual(len(m.xyn), 96)
                # Every node ends exactly one element and starts exactly one.
                self.assertEqual(sorted(m.lnod[:, 0]), list(range(1, 97)))
                self.assertEqual(sorted(m.lnod[:, 1]), list(range(1, 97)))
                a, b = m.ends()
                xym, vnorm, length = geometry.midpoints_normals(a, b)
                # The normal points out of the domain: a small step along it leaves the domain,
                # one against it enters.
                chains = chains_from(m)
                step = 1e-3 * float(np.min(length))
                self.assertFalse(np.any(geometry.inside(xym + step * vnorm, chains)))
                self.assertTrue(np.all(geometry.inside(xym - step * vnorm, chains)))
                # Prescribed values: the function at the midpoint, or its outward derivative.
                label, unknown, xyf, phx = files.read_exact(os.path.join(d, "exact.dat"))
                fn = harmonic.named(re.search(r"--function (\S+)", case).group(1))
                t1 = m.bctype == 1
                self.assertTrue(np.any(t1) and (np.any(~t1) or "--bc potential" in case))
                np.testing.assert_allclose(m.bcvalue[t1], fn.value(xym[t1]), rtol=1e-14, atol=1e-14)
                np.testing.assert_allclose(m.bcvalue[~t1], fn.normal_derivative(xym[~t1], vnorm[~t1]),
                                           rtol=1e-14, atol=1e-14)
                np.testing.assert_allclose(unknown[t1], fn.normal_derivative(xym[t1], vnorm[t1]), rtol=1e-14, atol=1e-14)
                np.testing.assert_allclose(unknown[~t1], fn.value(xym[~t1]), rtol=1e-14, atol=1e-14)
                # Field points: inside, at least one element length from the boundary, and the
                # same in exact.dat, with the function's values.
                self.assertGreater(len(m.xyf), 0)
                self.assertTrue(np.all(geometry.inside(m.xyf, chains)))
                self.assertGreaterEqual(float(np.min(geometry.distance(m.xyf, a, b))), float(np.max(length)))
                np.testing.assert_array_equal(xyf, m.xyf)
                np.testing.assert_allclose(phx, fn.value(m.xyf), rtol=1e-14, atol=1e-14)

    def test_shapes_are_the_shapes_asked_for(self):
        cases = [("circle --radius 0.5 --centre 1 2", lambda p: np.hypot(p[:, 0] - 1, p[:, 1] - 2) - 0.5),
                 ("ellipse --semi-axes 3 1", lambda p: (p[:, 0] / 3) ** 2 + p[:, 1] ** 2 - 1),
                 ("rectangle --size 4 1", lambda p: np.minimum(2 - np.abs(p[:, 0]), 0.5 - np.abs(p[:, 1])))]
        for case, surface in cases:
            with self.subTest(case=case):
                d = self.path("s")
                support.mesh_ok(self, ["shapes"] + shlex.split(case) + ["-n", "40", "--value", "all=potential:1",
                                                                     "-o", d, "--field", "none"])
                m = files.read_input_dat(os.path.join(d, "input.dat"))
                np.testing.assert_allclose(surface(m.xyn), 0, atol=1e-14)
                self.assertGreater(geometry.signed_area(m.xyn), 0)
                self.assertFalse(os.path.exists(os.path.join(d, "exact.dat")))
        # Rectangle 4 by 1 with 40 elements: 16 on each long side, 4 on each short one.
        lengths = np.hypot(*(m.ends()[1] - m.ends()[0]).T)
        np.testing.assert_allclose(lengths, 0.25, rtol=1e-12)

    def test_annulus_holes_run_clockwise_and_share_elements_by_length(self):
        d = self.path("a")
        support.mesh_ok(self, ["shapes", "annulus", "--radius", "3", "--inner-radius", "1", "-n", "80",
                               "--value", "outer=potential:0", "--value", "inner=flux:2", "-o", d])
        m = files.read_input_dat(os.path.join(d, "input.dat"))
        r = np.hypot(*m.xyn.T)
        outer, inner = r > 2, r < 2
        self.assertEqual((int(outer.sum()), int(inner.sum())), (60, 20))
        self.assertGreater(geometry.signed_area(m.xyn[outer]), 0)
        self.assertLess(geometry.signed_area(m.xyn[inner]), 0)
        on_inner = inner[m.lnod[:, 0] - 1]
        np.testing.assert_array_equal(m.bctype, np.where(on_inner, 2, 1))
        np.testing.assert_array_equal(m.bcvalue, np.where(on_inner, 2.0, 0.0))

    def test_refusals(self):
        cases = [
            (["circle", "-n", "64", "--function", "lnr"], "source point"),
            (["annulus", "-n", "64", "--function", "lnr", "--source", "0.75", "0"], "source point"),
            (["circle", "-n", "2", "--function", "x"], "at least 3"),
            (["circle", "-n", "16", "--function", "sinh"], "unknown function"),
            (["polygon", "-n", "30", "--outer", "0,0 1,0 1,1", "--hole", "3,3 4,3 4,4", "--function", "x"],
             "not inside"),
            (["square", "-n", "3", "--function", "x"], "at least 4"),
            (["circle", "-n", "16", "--value", "hole=flux:1"], "no boundary value for the part 'outer'"),
            (["circle", "-n", "16", "--value", "top=flux:1"], "no part 'top'"),
            (["circle", "-n", "16"], "give the boundary values"),
            (["circle", "-n", "16", "--function", "x", "--potential-where", "y > __import__('os')"], "unknown name"),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                status, out, err = support.run_tool(mesh.main, ["shapes"] + argv + ["-o", self.path("r")])
                self.assertEqual(status, 1)
                self.assertIn(message, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_degenerate_scale_note(self):
        # A circle of radius 1 has logarithmic capacity 1: with the potential prescribed all
        # round the equation with ln r is singular, and the tool notes that the program solves
        # with ln(r/8) there. Radius 0.5 is far from it.
        for radius, noted in (("1", True), ("0.5", False)):
            with self.subTest(radius=radius):
                status, out, err = support.run_tool(mesh.main, [
                    "shapes", "circle", "-n", "64", "--radius", radius, "--function", "x", "--bc", "potential",
                    "-o", self.path("w")])
                self.assertEqual(status, 0)
                self.assertEqual("note: " in err and "degenerate scale" in err and "ln(r/8)" in err, noted, err)
        # The unit square's capacity is 0.59017 (a known value), the tool's estimate with
        # constant elements must be close to it.
        self.assertAlmostEqual(mesh.log_capacity(square_nodes(400)), 0.59017, delta=5e-4)


def square_nodes(n):
    from planebem_tools import shapes
    return shapes.polygons(np.array([(0, 0), (1, 0), (1, 1), (0, 1.0)]), [], n)[0][0]


def chains_from(m):
    from planebem_tools import plot
    return [m.xyn[m.lnod[np.array(c), 0] - 1] for c in plot.chains_of_model(m)]


class ParameterChoice(support.TempDirCase):
    """input.fmm: the replayed tree must be the tree the program builds."""

    def test_replayed_tree_matches_the_program(self):
        cases = ["circle --radius 0.5 -n 2000", "annulus --radius 2 --inner-radius 1 -n 1500",
                 "polygon --outer '0,0 5,0 5,1 1,1 1,4 0,4' -n 1200", "ellipse --semi-axes 4 0.5 -n 700",
                 # far from the origin, where the program moves the model to its frame first
                 "ellipse --semi-axes 2 0.5 --centre 100000.3 -70000.1 -n 3000"]
        for case in cases:
            with self.subTest(case=case):
                d = self.path("t")
                support.mesh_ok(self, ["shapes"] + shlex.split(case) +
                                ["--function", "x", "-o", d, "--field", "none", "--prec", "leaf"])
                m = files.read_input_dat(os.path.join(d, "input.dat"))
                rec1, rec2, rec3 = files.read_input_fmm(os.path.join(d, "input.fmm"))
                self.assertIsNone(rec3)
                maxl, levmx = int(rec1[0]), int(rec1[1])
                a, b = m.ends()
                xym = fmmparams.program_midpoints(a, b, m.xyf)
                counts = fmmparams.tree_counts(xym, maxl, levmx)
                self.assertLessEqual(counts.largest_leaf, maxl)
                self.assertEqual(fmmparams.tree_counts(xym, maxl, levmx + 1).ncell, counts.ncell,
                                 "a deeper levmx would still divide")
                out = support.run_program(self, d)
                self.assertEqual(summary(out), (counts.nlev, counts.nleaf, counts.ncell))

    def test_preconditioner_record(self):
        # (elements, options) -> record 3 (None: absent), tol, nexp, nloc of record 1. The peps
        # written is sqrt(tol), at most 1e-5.
        big = fmmparams.HIERARCHICAL_FROM
        cases = [
            (200, [], None, 1e-8, 20, 20),
            (big - 1, [], None, 1e-8, 20, 20),
            (big, [], [1, 1e-5], 1e-10, 25, 25),
            (fmmparams.ORDERS_30_FROM - 1, [], [1, 1e-5], 1e-10, 25, 25),
            (fmmparams.ORDERS_30_FROM, [], [1, 1e-5], 1e-10, 30, 30),
            (200, ["--prec", "hier"], [1, 1e-5], 1e-10, 25, 25),
            (big, ["--prec", "leaf"], None, 1e-8, 20, 20),
            (big, ["--tol", "1e-9", "--nexp", "30"], [1, 1e-5], 1e-9, 30, 30),
            (200, ["--prec", "hier", "--nloc", "22"], [1, 1e-5], 1e-10, 25, 22),
            (200, ["--prec", "hier", "--tol", "1e-13"], [1, 3.162277660168379e-07], 1e-13, 25, 25),
            (200, ["--prec", "hier", "--tol", "1e-12"], [1, 1e-6], 1e-12, 25, 25),
        ]
        for n, extra, rec3, tol, nexp, nloc in cases:
            with self.subTest(n=n, extra=extra):
                d = self.path(f"p{n}{''.join(extra)}")
                support.mesh_ok(self, ["shapes", "circle", "-n", str(n), "--function", "x", "-o", d,
                                       "--field", "none"] + extra)
                rec1, _, got = files.read_input_fmm(os.path.join(d, "input.fmm"))
                self.assertEqual(got, rec3)
                self.assertEqual((rec1[4], int(rec1[2]), int(rec1[3])), (tol, nexp, nloc))
                with open(os.path.join(d, "input.fmm")) as f:
                    third = f.read().splitlines()[2:]
                self.assertEqual(third, [] if rec3 is None else [f"1 {rec3[1]!r}    iprec peps"])
        # The program of this checkout solves a run that has the third record, and takes for
        # peps 0 the value the tool wrote (its echo has three digits).
        for name in ("p200--prechier", "p200--prechier--tol1e-13"):
            with self.subTest(run=name):
                d = self.path(name)
                rec1, rec2, rec3 = files.read_input_fmm(os.path.join(d, "input.fmm"))
                support.run_program(self, d)
                with open(os.path.join(d, "input.fmm")) as f:
                    lines = f.read().splitlines()
                with open(os.path.join(d, "input.fmm"), "w") as f:
                    f.write("\n".join(lines[:2] + ["1 0    iprec peps"]) + "\n")
                out = support.run_program(self, d)
                echo = re.search(r"Hierarchical precond\., tolerance\s*=\s*(\S+)", out).group(1)
                self.assertAlmostEqual(float(echo.replace("D", "E")) / rec3[1], 1.0, delta=2e-3, msg=echo)

    def test_capacities_given_where_the_defaults_fall_short(self):
        # 1000 elements on a circle with maxl 20 need 116 leaves; the default capacity is 100.
        d = self.path("cap")
        support.mesh_ok(self, ["shapes", "circle", "--radius", "0.5", "-n", "1000", "--maxl", "20",
                               "--function", "x", "-o", d, "--field", "none"])
        rec1, rec2, _ = files.read_input_fmm(os.path.join(d, "input.fmm"))
        self.assertEqual([int(v) for v in rec2], [42, 200, 116, 30, 46400])
        out = support.run_program(self, d)
        self.assertEqual(summary(out)[1], 116)
        # The same case with the defaults stops with the leaf capacity message: the choice was needed.
        with open(os.path.join(d, "input.fmm"), "w") as f:
            f.write(f"20 {int(rec1[1])} 20 20 1e-8\n42 0 0 30 0\n")
        r = support.subprocess.run([support.program()], cwd=d, capture_output=True, text=True, timeout=60)
        self.assertIn("nleafmx error", r.stdout)

    def test_small_cases_get_a_two_level_tree_and_capped_krylov(self):
        xym = np.column_stack([np.cos(np.arange(12) / 2.0), np.sin(np.arange(12) / 2.0)])
        p, counts = fmmparams.choose(xym)
        self.assertEqual((p.maxl, p.levmx, p.nexp, p.nloc, p.tol, p.nkrylov), (30, 2, 20, 20, 1e-8, 12))
        self.assertEqual((p.ncellmx, p.nleafmx, p.nwksz), (0, 0, 0))


def summary(console):
    """(levels, leaves, cells) from the program's tree summary lines."""
    vals = {}
    for key in ("Number of tree levels", "Number of leaves", "Number of cells"):
        vals[key] = int(re.search(re.escape(key) + r"\s*=\s*(\d+)", console).group(1))
    return tuple(vals.values())


class SolvedAgainstExact(support.TempDirCase):
    """Shapes solved by planebem, compared with the exact solution. The bounds are about twice the
    discretisation errors measured with 256 constant elements; a wrong sign, orientation or
    normal gives errors of order one."""

    # (case, which boundary error is bounded, its bound, field bound). Shapes with corners are
    # bounded in the RMS sense: the flux of the elements next to a corner keeps an error of a few
    # per cent whatever N.
    CASES = [
        ("circle --radius 0.5 --function x2-y2", "max", 1.3e-3, 8e-4),
        ("ellipse --semi-axes 2 1 --function expcos --bc alternate", "max", 2e-3, 1.3e-4),
        ("annulus --radius 2 --inner-radius 1 --function lnr --bc outer-potential", "max", 1e-3, 1e-3),
        ("annulus --radius 1.5 --inner-radius 0.5 --function y --bc outer-flux", "max", 7e-4, 4e-4),
        ("polygon --outer '0,0 4,0 4,3 0,3' --hole '1,1 2,1 2,2 1,2' --function expcos", "rms", 3.5e-2, 3e-3),
        ("rectangle --size 1 0.5 --function xy --bc potential", "rms", 3.5e-2, 4e-6),
        ("square --function x2-y2 --bc flux", "max", 5e-3, 1e-4),
    ]

    def test_cases(self):
        for k, (case, kind, bound, fbound) in enumerate(self.CASES):
            with self.subTest(case=case):
                d = self.path(f"e{k}")
                support.mesh_ok(self, ["shapes"] + shlex.split(case) + ["-n", "256", "-o", d, "--field", "grid:12"])
                support.run_program(self, d)
                emax, erms, efield = exact_errors(d)
                self.assertLess(emax if kind == "max" else erms, bound)
                self.assertLess(efield, fbound)

    def test_error_falls_with_the_square_of_the_element_size(self):
        errors = []
        for n in (128, 256):
            d = self.path(f"n{n}")
            support.mesh_ok(self, ["shapes", "circle", "--radius", "0.5", "--function", "expcos", "-n", str(n),
                                   "-o", d, "--field", "file:" + self.field_file()])
            support.run_program(self, d)
            errors.append(exact_errors(d)[2])
        self.assertGreater(errors[0] / errors[1], 3.0, errors)

    def field_file(self):
        path = self.path("points.txt")
        with open(path, "w") as f:
            f.write("# x y\n0 0\n0.2 0.1\n-0.25 -0.2\n0.1 -0.3\n")
        return path


if __name__ == "__main__":
    unittest.main()
