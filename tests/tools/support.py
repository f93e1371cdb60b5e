"""Shared fixtures of the tools' tests: paths, running the tools and the program, reading results.

The program is found through PLANEBEM_EXE (set by CTest); the tools are imported from the
checkout's tools/ folder, and their commands are called in-process with argument lists, exactly
as the scripts call them.
"""

import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
SOURCE = os.environ.get("PLANEBEM_SOURCE", os.path.dirname(os.path.dirname(HERE)))
TOOLS = os.path.join(SOURCE, "tools")
sys.path.insert(0, TOOLS)
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

from planebem_tools import files, geometry, mesh, plot  # noqa: E402,F401

SKIP = 77   # CTest's SKIP_RETURN_CODE of these tests


def require(module=None, command=None):
    """Ends the test program with the skip status when a needed module or command is missing."""
    if module:
        try:
            __import__(module)
        except ImportError:
            print(f"SKIPPED: the Python module '{module}' is missing (apt-get install python3-{module})")
            sys.exit(SKIP)
    if command and shutil.which(command) is None:
        print(f"SKIPPED: the command '{command}' is missing (apt-get install {command})")
        sys.exit(SKIP)


def program():
    """The planebem executable named by PLANEBEM_EXE (CTest sets it)."""
    exe = os.environ.get("PLANEBEM_EXE")
    if not exe:
        raise unittest.SkipTest("PLANEBEM_EXE is not set; run these tests through CTest")
    if not os.path.exists(exe):
        raise AssertionError(f"PLANEBEM_EXE={exe} does not exist; build the planebem target first")
    return exe


def run_tool(main, argv):
    """(status, stdout, stderr) of a tool's main() called with argv."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = main(argv)
        except SystemExit as exc:       # argparse refusals
            status = exc.code
    return status, out.getvalue(), err.getvalue()


def mesh_ok(test, argv):
    status, out, err = run_tool(mesh.main, argv)
    test.assertEqual(status, 0, f"planebem-mesh {' '.join(argv)} failed: {err}")
    return out, err


def run_program(test, directory):
    """Runs planebem in `directory` on two threads; returns its console output."""
    env = dict(os.environ, OMP_NUM_THREADS="2")
    r = subprocess.run([program()], cwd=directory, env=env, capture_output=True, text=True, timeout=120)
    test.assertEqual(r.returncode, 0, f"planebem failed in {directory}: {r.stdout[-2000:]}{r.stderr}")
    test.assertIn("Error indicator from GMRES:           0", r.stdout)
    return r.stdout


def results(directory):
    """(model, boundary solution, field potentials) of a finished run."""
    m = files.read_input_dat(os.path.join(directory, "input.dat"))
    sol = files.read_columns(os.path.join(directory, "phi_boundary.plt"), 2)[:, 1]
    phif = files.read_columns(os.path.join(directory, "phi_domain.plt"), 2)[:, 1] if len(m.xyf) else np.zeros(0)
    return m, sol, phif


class TempDirCase(unittest.TestCase):
    """A test case with its own scratch directory, removed afterwards."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="planebem-tools-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)
