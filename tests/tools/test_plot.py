#!/usr/bin/python3
"""planebem-plot on real runs: the pictures are PNG files of the expected size, the VTK files hold
the run's geometry and values, and missing or mismatched run files are refused."""

import csv
import os
import struct
import subprocess
import sys
import unittest
import warnings

import support
from support import files, np, plot

support.require(module="matplotlib")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG file"
    return struct.unpack(">II", head[16:24])


def read_vtk(path):
    """Sections of a legacy ASCII POLYDATA file: {"POINTS": array, "LINES"/"VERTICES": cells,
    "scalars": {name: array}}."""
    with open(path) as f:
        lines = f.read().split("\n")
    assert lines[0].startswith("# vtk DataFile Version"), lines[0]
    assert lines[2] == "ASCII" and lines[3] == "DATASET POLYDATA"
    out, scalars, vectors, i = {}, {}, {}, 4
    count = None
    while i < len(lines):
        tok = lines[i].split()
        if not tok:
            i += 1
            continue
        if tok[0] == "POINTS":
            n = int(tok[1])
            out["POINTS"] = np.array([[float(v) for v in lines[i + 1 + k].split()] for k in range(n)])
            i += 1 + n
        elif tok[0] in ("LINES", "VERTICES"):
            n, size = int(tok[1]), int(tok[2])
            cells = [[int(v) for v in lines[i + 1 + k].split()] for k in range(n)]
            assert sum(len(c) for c in cells) == size and all(c[0] == len(c) - 1 for c in cells)
            out[tok[0]] = [c[1:] for c in cells]
            i += 1 + n
        elif tok[0] in ("CELL_DATA", "POINT_DATA"):
            count = int(tok[1])
            out[tok[0]] = count
            i += 1
        elif tok[0] == "VECTORS":
            vectors[tok[1]] = np.array([[float(v) for v in lines[i + 1 + k].split()] for k in range(count)])
            i += 1 + count
        elif tok[0] == "SCALARS":
            assert lines[i + 1] == "LOOKUP_TABLE default"
            scalars[tok[1]] = np.array([float(lines[i + 2 + k]) for k in range(count)])
            i += 2 + count
        else:
            raise AssertionError(f"{path}: unexpected line {lines[i]!r}")
    out["scalars"] = scalars
    out["vectors"] = vectors
    return out


class PlotRun(support.TempDirCase):

    def solved(self, argv, name="run"):
        d = self.path(name)
        support.mesh_ok(self, ["shapes"] + argv + ["-o", d])
        support.run_program(self, d)
        return d

    def test_pictures_and_vtk_of_an_annulus(self):
        d = self.solved(["annulus", "--radius", "2", "--inner-radius", "1", "-n", "160", "--function", "expcos",
                         "--field", "grid:25"])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            status, out, err = support.run_tool(plot.main, [d])
        self.assertEqual(status, 0, err)
        # Debian's matplotlib and pyparsing disagree on a diagnostic of the math-text parser
        # ("warn_..."), which is not the pictures' doing; nothing else may warn.
        mine = [str(w.message) for w in caught if not str(w.message).startswith("warn_")]
        self.assertEqual(mine, [])
        for name in ("boundary.png", "domain.png", "convergence.png"):
            w, h = png_size(os.path.join(d, name))
            self.assertGreater(w, 600)
            self.assertGreater(h, 400)
            self.assertGreater(os.path.getsize(os.path.join(d, name)), 20000)
        m, sol, phif = support.results(d)
        vb = read_vtk(os.path.join(d, "boundary.vtk"))
        np.testing.assert_array_equal(vb["POINTS"][:, :2], m.xyn)
        np.testing.assert_array_equal(np.array(vb["LINES"]), m.lnod - 1)
        self.assertEqual(vb["CELL_DATA"], m.nelem)
        t1 = m.bctype == 1
        np.testing.assert_array_equal(vb["scalars"]["potential"], np.where(t1, m.bcvalue, sol))
        np.testing.assert_array_equal(vb["scalars"]["flux"], np.where(t1, sol, m.bcvalue))
        np.testing.assert_array_equal(vb["scalars"]["bc_type"], m.bctype)
        vf = read_vtk(os.path.join(d, "field.vtk"))
        np.testing.assert_array_equal(vf["POINTS"][:, :2], m.xyf)
        self.assertEqual(vf["VERTICES"], [[j] for j in range(len(m.xyf))])
        np.testing.assert_array_equal(vf["scalars"]["potential"], phif)

    def test_gradients_as_pictures_vtk_vectors_and_group_peaks(self):
        # planebem-mesh --gradients writes record 3 "0 0 1"; the run's two gradient files become
        # flux.png and boundary_gradient.png, the vectors of both VTK files and a column of
        # groups.csv. Without them (the annulus test above) none of these is there.
        d = self.solved(["annulus", "--radius", "2", "--inner-radius", "1", "-n", "160", "--function", "expcos",
                         "--field", "grid:25", "--gradients"])
        _, _, rec3 = files.read_input_fmm(os.path.join(d, "input.fmm"))
        self.assertEqual(rec3, [0.0, 0.0])
        with open(os.path.join(d, "input.fmm")) as f:
            self.assertEqual(f.read().splitlines()[2], "0 0 1    iprec peps igrad")
        status, out, err = support.run_tool(plot.main, [d])
        self.assertEqual(status, 0, err)
        self.assertIn("flux.png", out)
        for name in ("flux.png", "boundary_gradient.png"):
            w, h = png_size(os.path.join(d, name))
            self.assertGreater(w, 600)
            self.assertGreater(h, 400)
            self.assertGreater(os.path.getsize(os.path.join(d, name)), 20000)
        m, sol, phif = support.results(d)
        gd = files.read_columns(os.path.join(d, "grad_domain.plt"), 4)
        gb = files.read_columns(os.path.join(d, "grad_boundary.plt"), 3)
        vf = read_vtk(os.path.join(d, "field.vtk"))
        np.testing.assert_array_equal(vf["vectors"]["gradient"][:, :2], gd[:, 2:])
        np.testing.assert_array_equal(vf["vectors"]["gradient"][:, 2], 0.0)
        vb = read_vtk(os.path.join(d, "boundary.vtk"))
        np.testing.assert_array_equal(vb["vectors"]["gradient"][:, :2], gb[:, 1:])
        # The gradient of e^x cos y at the field points (a grid at least one element length from
        # the boundary), to the accuracy of 160 elements.
        x, y = gd[:, 0], gd[:, 1]
        exact = np.column_stack([np.exp(x) * np.cos(y), -np.exp(x) * np.sin(y)])
        self.assertLess(np.max(np.hypot(*(gd[:, 2:] - exact).T)) / np.max(np.hypot(*exact.T)), 0.05)
        with open(os.path.join(d, "groups.csv")) as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0][-1], "max_gradient")
        names, code = plot.element_groups(m, plot.chains_of_model(m), os.path.join(d, "groups.dat"))
        mag = np.hypot(gb[:, 1], gb[:, 2])
        for row in rows[1:]:
            k = names.index(row[0])
            self.assertEqual(float(row[-1]), float(np.max(mag[code == k])))
        # A run with igrad 0 in the same folder leaves the gradient files of the run before: they
        # are not its own, and no gradient picture is drawn from them.
        fmm = os.path.join(d, "input.fmm")
        with open(fmm) as f:
            lines = f.read().splitlines()
        with open(fmm, "w") as f:
            f.write("\n".join(lines[:2] + ["0 0    iprec peps"]) + "\n")
        support.run_program(self, d)
        for name in ("flux.png", "boundary_gradient.png"):
            os.remove(os.path.join(d, name))
        status, out, err = support.run_tool(plot.main, [d])
        self.assertEqual(status, 0, err)
        self.assertNotIn("flux.png", out)
        self.assertFalse(os.path.exists(os.path.join(d, "flux.png")))
        # One gradient file without the other is refused.
        with open(fmm, "w") as f:
            f.write("\n".join(lines) + "\n")
        support.run_program(self, d)
        os.remove(os.path.join(d, "grad_boundary.plt"))
        status, out, err = support.run_tool(plot.main, [d])
        self.assertEqual(status, 1)
        self.assertIn("grad_boundary.plt: no such file", err)

    def test_convergence_history_with_restarts(self):
        # nkrylov 8 restarts the solver every eight steps; each restart repeats its ITER line.
        d = self.solved(["ellipse", "-n", "200", "--function", "x2-y2", "--nkrylov", "8", "--field", "none"])
        rep = files.read_output_dat(os.path.join(d, "output.dat"))
        self.assertEqual(rep.status, 0)
        self.assertEqual(rep.tol, 1e-8)
        iters = [h[0] for h in rep.history]
        self.assertEqual(iters[0], 0)
        self.assertEqual(rep.history[0][1], 1.0)
        self.assertLessEqual(rep.history[-1][1], 1e-8)
        self.assertIn(8, [iters[k] for k in range(1, len(iters)) if iters[k] == iters[k - 1]])
        with open(os.path.join(d, "output.dat")) as f:
            lines = [s for s in f if s[:1] == " " and s[1:5].strip().isdigit() and "D" in s]
        self.assertEqual(len(rep.history), len(lines))
        np.testing.assert_array_equal(rep.solution, support.results(d)[1])
        status, out, err = support.run_tool(plot.main, [d, "-o", self.path("pics")])
        self.assertEqual(status, 0, err)
        # No field points: no domain picture and no field file.
        self.assertEqual(sorted(os.listdir(self.path("pics"))), ["boundary.csv", "boundary.png", "boundary.vtk",
                                                                 "convergence.png", "groups.csv"])

    def test_solve_through_the_module(self):
        # --solve plots from the module's solve what the program's files give, without them: the
        # same files, the same geometry, the values to the 15 digits the files print (8 for the
        # field's potentials and gradients); the gradients' pictures too.
        try:
            plot.import_planebem()
        except plot.ToolError as exc:
            self.skipTest(str(exc))
        argv = ["annulus", "--radius", "2", "--inner-radius", "1", "-n", "160", "--function", "lnr",
                "--field", "grid:12", "--field", "line:-1.9,0,1.9,0,30", "--gradients"]
        d = self.solved(argv)
        status, out, err = support.run_tool(plot.main, [d, "-o", self.path("pics")])
        self.assertEqual(status, 0, err)
        fresh = self.path("fresh")
        support.mesh_ok(self, ["shapes"] + argv + ["-o", fresh])
        before = sorted(os.listdir(fresh))
        status, out2, err = support.run_tool(plot.main, [fresh, "--solve", "-o", self.path("pics2")])
        self.assertEqual(status, 0, err)
        self.assertIn("solved 160 elements", out2)
        self.assertEqual(sorted(os.listdir(fresh)), before)       # nothing written beside the case
        self.assertEqual(sorted(os.listdir(self.path("pics2"))), sorted(os.listdir(self.path("pics"))))
        self.assertTrue({"profile.png", "flux.png", "boundary_gradient.png"} <= set(os.listdir(self.path("pics2"))))
        # (file, its columns, the relative precision of the program's files behind them): the
        # boundary values come from phi_boundary.plt (15 digits), the field's from phi_domain.plt
        # (8 digits, E18.8).
        for name, cols, rtol in (("boundary.csv", (0, 2, 3, 4, 5, 6), 1e-14), ("profile.csv", (0, 1, 2, 3, 5), 0),
                                 ("profile.csv", (4,), 5e-8)):
            a, b = (np.genfromtxt(self.path(p, name), delimiter=",", skip_header=1, usecols=cols) for p in ("pics", "pics2"))
            self.assertEqual(a.shape, b.shape)
            np.testing.assert_allclose(b, a, rtol=rtol, atol=rtol * np.max(np.abs(a)), err_msg=name)
        va, vb = (read_vtk(self.path(p, "boundary.vtk")) for p in ("pics", "pics2"))
        np.testing.assert_array_equal(va["POINTS"], vb["POINTS"])
        self.assertEqual(va["LINES"], vb["LINES"])
        fa, fb = (read_vtk(self.path(p, "field.vtk")) for p in ("pics", "pics2"))
        for a, b, rtol in ((va, vb, 1e-14), (fa, fb, 5e-8)):
            ga, gb = a["vectors"]["gradient"], b["vectors"]["gradient"]
            self.assertEqual(ga.shape, gb.shape)
            np.testing.assert_allclose(gb, ga, rtol=rtol, atol=rtol * np.max(np.abs(ga)))
        # The report of the solve gives output.dat's tolerance, status and convergence history.
        planebem = plot.import_planebem()
        case = planebem.read_case(fresh)
        *_, rep = plot.solution_of(case, planebem.solve(case, planebem.read_settings(fresh)))
        want = files.read_output_dat(os.path.join(d, "output.dat"))
        self.assertEqual((rep.tol, rep.status, rep.history), (want.tol, want.status, want.history))
        self.assertGreater(len(rep.history), 3)
        self.assertEqual(out.splitlines()[:-2], out2.splitlines()[1:-2])    # the group table
        # A case the library refuses: its line, once.
        with open(os.path.join(fresh, "input.fmm"), "w") as f:
            f.write("30 1 20 20 1e-8\n42 0 0 30 0\n")
        status, _, err = support.run_tool(plot.main, [fresh, "--solve"])
        self.assertEqual(status, 1)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertTrue(err.startswith("planebem-plot: error: "), err)

    def test_solve_without_the_module(self):
        # The module cannot be found: one line says so.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        env["PLANEBEM_BUILD_DIR"] = self.path("no-build")
        d = self.path("case")
        support.mesh_ok(self, ["shapes", "circle", "-n", "32", "--function", "x", "-o", d])
        r = subprocess.run([sys.executable, os.path.join(support.TOOLS, "planebem-plot"), d, "--solve"], env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
        self.assertIn("planebem-plot: error: --solve needs the Python module planebem", r.stderr)

    def test_refusals(self):
        d = self.solved(["circle", "--radius", "0.5", "-n", "32", "--function", "x", "--field", "grid:6"])
        cases = [("phi_boundary.plt", lambda t: t, "no such file"),
                 ("phi_boundary.plt", lambda t: "\n".join(t.splitlines()[:-1]) + "\n", "31 lines for 32 elements"),
                 ("phi_domain.plt", lambda t: "\n".join(t.splitlines()[1:]) + "\n", "lines for"),
                 ("exact.dat", lambda t: t.replace("32 ", "31 ", 1), "value lines for 31 elements")]
        for name, edit, message in cases:
            with self.subTest(message=message):
                path = os.path.join(d, name)
                with open(path) as f:
                    original = f.read()
                if message == "no such file":
                    os.remove(path)
                else:
                    with open(path, "w") as f:
                        f.write(edit(original))
                status, out, err = support.run_tool(plot.main, [d])
                with open(path, "w") as f:
                    f.write(original)
                self.assertEqual(status, 1)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
