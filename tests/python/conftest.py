"""Shared fixtures of the Python module's tests: cases built from NumPy arrays, the shipped
examples, runs of the built program (PLANEBEM_EXE, set by CTest) and the printed numbers of its
files."""

import decimal
import os
import shutil
import subprocess

import numpy as np
import pytest

import planebem

SOURCE = os.environ.get("PLANEBEM_SOURCE",
                        os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))))
EXAMPLES = os.path.join(SOURCE, "examples")


def circle(n, radius=0.5, field=None):
    """A circle of n elements around the origin with the boundary values of u = x^2 - y^2: the
    potential on the elements whose midpoint lies above the x axis, the flux below. Returns
    (nodes, elements, kind, value, exact u, exact flux, field points, exact u there)."""
    t = 2 * np.pi * np.arange(n) / n
    nodes = radius * np.column_stack([np.cos(t), np.sin(t)])
    elements = np.column_stack([np.arange(n), (np.arange(n) + 1) % n])
    mid = 0.5 * (nodes + nodes[(np.arange(n) + 1) % n])
    tm = t + np.pi / n
    normal = np.column_stack([np.cos(tm), np.sin(tm)])      # outward normal of every chord
    u = mid[:, 0] ** 2 - mid[:, 1] ** 2
    q = 2 * mid[:, 0] * normal[:, 0] - 2 * mid[:, 1] * normal[:, 1]
    kind = np.where(mid[:, 1] > 0, planebem.POTENTIAL, planebem.FLUX)
    value = np.where(kind == planebem.POTENTIAL, u, q)
    if field is None:
        r = radius * np.array([0.0, 0.2, 0.4, 0.6])
        a = np.array([0.3, 1.1, 2.5, 4.0])
        field = np.column_stack([r * np.cos(a), r * np.sin(a)])
    uf = field[:, 0] ** 2 - field[:, 1] ** 2
    return nodes, elements, kind, value, u, q, field, uf


def circle_case(n, title="circle"):
    nodes, elements, kind, value, _, _, field, _ = circle(n)
    return planebem.Case(nodes, elements, kind, value, field_points=field, title=title)


def write_case(folder, case, settings_text):
    """input.dat of `case` and input.fmm of `settings_text` in `folder` (the node numbers 1-based),
    the reals with 17 significant digits so that the program reads the same numbers."""
    os.makedirs(folder, exist_ok=True)
    n, k = case.element_count, case.field_count
    lines = [case.title, f"{n} {k}", "nodes: number x y"]
    lines += [f"{i + 1} {x!r} {y!r}" for i, (x, y) in enumerate(case.nodes.tolist())]
    lines.append("elements: number node1 node2 type value")
    lines += [f"{e + 1} {a + 1} {b + 1} {t} {v!r}"
              for e, ((a, b), t, v) in enumerate(zip(case.elements.tolist(), case.kind.tolist(), case.value.tolist()))]
    lines.append("field points: number x y")
    lines += [f"{j + 1} {x!r} {y!r}" for j, (x, y) in enumerate(case.field_points.tolist())]
    with open(os.path.join(folder, "input.dat"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(folder, "input.fmm"), "w") as f:
        f.write(settings_text)


def program():
    exe = os.environ.get("PLANEBEM_EXE")
    if not exe:
        pytest.skip("PLANEBEM_EXE is not set; run these tests through CTest")
    assert os.path.exists(exe), f"PLANEBEM_EXE={exe} does not exist; build the planebem target first"
    return exe


def run_program(folder, threads=2):
    """(exit status, console text) of the program run in `folder`."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    r = subprocess.run([program()], cwd=folder, env=env, capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout


def example_copy(tmp_path, name):
    folder = tmp_path / name
    shutil.copytree(os.path.join(EXAMPLES, name), folder)
    return folder


def without_cpu_line(text):
    return "\n".join(line for line in text.split("\n") if "Total CPU time used" not in line)


def printed_mismatches(tokens, values):
    """Indices where a value does not round to its printed token: |value - token| is more than
    half a unit of the token's last digit, computed exactly. Tokens are fixed (0.25), E or D
    (0.25E-01, 0.2500000D+00) reals."""
    bad = []
    for i, (s, v) in enumerate(zip(tokens, values)):
        p = decimal.Decimal(s.replace("D", "E"))
        half = decimal.Decimal(1).scaleb(p.as_tuple().exponent) / 2
        if not abs(decimal.Decimal(float(v)) - p) <= half:
            bad.append(i)
    return bad


def column(path, k):
    """Column k of a whitespace-separated text file, as strings."""
    with open(path) as f:
        return [line.split()[k] for line in f if line.strip()]
