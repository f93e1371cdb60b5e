"""solve against the program: the same report, the same files from write_results, and arrays that
round to every printed digit of the program's files; the statuses; the progress function; the
results at every thread count."""

import os

import numpy as np
import pytest

import planebem
from conftest import (circle, circle_case, column, example_copy, printed_mismatches, run_program,
                      without_cpu_line, write_case)

RESULT_FILES = ("output.dat", "phi_boundary.plt", "xy.plt", "phi_domain.plt")
GRADIENT_FILES = ("grad_domain.plt", "grad_boundary.plt")


def on_the_boundary(folder):
    # A circle whose last field point is its first node.
    nodes, elements, kind, value, _, _, field, _ = circle(64)
    field = np.vstack([field, nodes[:1]])
    write_case(folder, planebem.Case(nodes, elements, kind, value, field, title="a field point on a node"),
               "30 15 20 20 1e-8\n42 0 0 30 0\n")


def hierarchical(folder):
    write_case(folder, circle_case(3000, "3000 elements, the hierarchical factorization"),
               "30 15 25 25 1e-10\n42 400 250 30 0\n1 0\n")


def gradients(folder):
    # Record 3's igrad 1 with the hierarchical factorization: grad_domain.plt and grad_boundary.plt.
    write_case(folder, circle_case(800, "800 elements, the gradients"), "30 15 20 20 1e-10\n42 0 0 30 0\n1 0 1\n")


def stalling(folder):
    # Two steps a cycle cannot reach 1e-14 in eleven cycles.
    write_case(folder, circle_case(400, "400 elements, two Krylov vectors"), "30 15 20 20 1e-14\n42 0 0 2 0\n")


@pytest.mark.parametrize("name, make, status", [
    ("circle", None, planebem.CONVERGED),
    ("annulus", None, planebem.CONVERGED),
    ("hierarchical", hierarchical, planebem.CONVERGED),
    ("gradients", gradients, planebem.CONVERGED),
    ("stalling", stalling, planebem.NOT_CONVERGED),
    ("boundary point", on_the_boundary, planebem.FAILED),
])
def test_against_the_program(tmp_path, name, make, status):
    if make is None:
        folder = example_copy(tmp_path, name)
    else:
        folder = tmp_path / "run"
        make(folder)
    settings = planebem.read_settings(folder)
    settings.threads = 1                     # the program runs on two
    r = planebem.solve(planebem.read_case(folder), settings)
    mine = tmp_path / "mine"
    mine.mkdir()
    planebem.write_results(mine, planebem.read_case(folder), r)
    exit_status, console = run_program(folder, threads=2)
    assert r.status == status and exit_status == status, console

    # The console text and the files, byte for byte, the CPU time aside; the gradient files only
    # with igrad 1, and then from both.
    assert without_cpu_line(r.report) == without_cpu_line(console)
    for f in RESULT_FILES:
        a, b = ((d / f).read_bytes().decode(errors="surrogateescape") for d in (mine, folder))
        assert without_cpu_line(a) == without_cpu_line(b), f
    for f in GRADIENT_FILES:
        assert (mine / f).exists() == (folder / f).exists() == (settings.igrad == 1), f
        if settings.igrad == 1:
            assert (mine / f).read_bytes() == (folder / f).read_bytes(), f

    # The arrays against the digits the program printed: each element's unknown (the flux where
    # the potential is prescribed) and every field point's potential.
    kind = planebem.read_case(folder).kind
    unknown = np.where(kind == planebem.POTENTIAL, r.flux, r.potential)
    assert printed_mismatches(column(folder / "phi_boundary.plt", 1), unknown) == []
    finite = np.isfinite(r.field)
    assert printed_mismatches(np.array(column(folder / "phi_domain.plt", 1))[finite], r.field[finite]) == []
    assert len(r.history) == r.iterations + 1 and r.history[0] == 1.0
    # The gradients against their printed digits: E18.8 at the field points, 15 digits along the
    # boundary; empty arrays without igrad.
    m, n = len(r.field), len(r.potential)
    assert r.grad_field.shape == ((m, 2) if settings.igrad else (0, 2))
    assert r.grad_boundary.shape == ((n, 2) if settings.igrad else (0, 2))
    if settings.igrad:
        for k in (0, 1):
            assert printed_mismatches(column(folder / "grad_domain.plt", 2 + k), r.grad_field[:, k]) == []
            assert printed_mismatches(column(folder / "grad_boundary.plt", 1 + k), r.grad_boundary[:, k]) == []


def test_printed_digits_are_a_real_check():
    # The comparison of the test above tells a value from one a unit of the last digit away.
    assert printed_mismatches(["0.249953740000000", "0.12345678E-01", "-0.1000000D+01"],
                              [0.24995374, 0.0123456784, -1.0]) == []
    assert printed_mismatches(["0.249953740000000", "0.12345678E-01"], [0.249953740000001, 0.0123456786]) == [0, 1]


def test_settings_from_python_are_checked_like_input_fmm(tmp_path):
    folder = example_copy(tmp_path, "square")
    (folder / "input.fmm").write_text("4 1 20 20 1e-08\n42 0 0 30 0\n")
    exit_status, console = run_program(folder)
    assert exit_status == 1
    with pytest.raises(planebem.Error) as e:
        planebem.solve(planebem.read_case(folder), planebem.Settings(maxl=4, levmx=1))
    assert str(e.value) == [line for line in console.split("\n") if line.strip()][-1]


def test_progress_function():
    c = circle_case(400)
    calls = []
    r = planebem.solve(c, progress=lambda it, est: calls.append((it, est)))
    assert r.status == planebem.CONVERGED
    assert [it for it, _ in calls] == list(range(r.iterations + 1))
    np.testing.assert_array_equal([est for _, est in calls], r.history)
    # False stops at once: no boundary values, the history so far.
    r = planebem.solve(c, progress=lambda it, est: it < 3)
    assert (r.status, r.iterations, len(r.history), len(r.potential), len(r.field)) == (planebem.STOPPED, 3, 4, 0, 0)
    # An exception of the function stops the solve and comes out of it.
    seen = []

    def fail(it, est):
        seen.append(it)
        if it == 2:
            raise ZeroDivisionError("from the progress function")

    with pytest.raises(ZeroDivisionError, match="from the progress function"):
        planebem.solve(c, progress=fail)
    assert seen == [0, 1, 2]
    # A value that has no truth stops it the same way; a progress that is no function is refused.
    with pytest.raises(ValueError):
        planebem.solve(c, progress=lambda it, est: np.array([1, 2]))
    with pytest.raises(TypeError, match="progress must be a function"):
        planebem.solve(c, progress=5)
    with pytest.raises(TypeError, match="settings must be a planebem.Settings"):
        planebem.solve(c, {"tol": 1e-10})


def test_thread_count_does_not_change_the_results():
    # 6000 elements and 500 field points: enough for the field's and the gradients' parallel loops.
    rng = np.random.default_rng(3)
    r, a = 0.5 * np.sqrt(rng.uniform(0, 0.81, 500)), rng.uniform(0, 2 * np.pi, 500)
    nodes, elements, kind, value, *_ = circle(6000)
    c = planebem.Case(nodes, elements, kind, value, np.column_stack([r * np.cos(a), r * np.sin(a)]))
    runs = [planebem.solve(c, planebem.Settings(maxl=40, tol=1e-10, igrad=1, threads=t)) for t in (1, 2, 3)]
    for r in runs[1:]:
        for f in ("potential", "flux", "field", "grad_field", "grad_boundary", "history"):
            np.testing.assert_array_equal(getattr(r, f), getattr(runs[0], f), f)
        assert without_cpu_line(r.report) == without_cpu_line(runs[0].report)


def test_gradients_of_a_harmonic_solution():
    # u = x^2 - y^2 on a circle (potential above the x axis, flux below): grad u = (2x, -2y) at
    # interior points out to 0.8 of the radius and at the elements' midpoints, converging at
    # second order as the elements halve.
    rng = np.random.default_rng(7)
    r, a = 0.5 * np.sqrt(rng.uniform(0, 0.64, 40)), rng.uniform(0, 2 * np.pi, 40)
    points = np.column_stack([r * np.cos(a), r * np.sin(a)])
    errors = []
    for n in (400, 800):
        nodes, elements, kind, value, _, _, field, _ = circle(n, field=points)
        res = planebem.solve(planebem.Case(nodes, elements, kind, value, field), planebem.Settings(igrad=1, tol=1e-10))
        assert res.status == planebem.CONVERGED
        mid = 0.5 * (nodes + nodes[(np.arange(n) + 1) % n])
        ef = np.max(np.hypot(*(res.grad_field - np.column_stack([2 * field[:, 0], -2 * field[:, 1]])).T))
        eb = np.max(np.hypot(*(res.grad_boundary - np.column_stack([2 * mid[:, 0], -2 * mid[:, 1]])).T))
        errors.append((ef, eb))
    (ef4, eb4), (ef8, eb8) = errors
    assert ef4 < 1.5e-4 and eb4 < 6e-4, errors        # |grad u| is up to 1 on this circle
    assert ef4 / ef8 > 3.5 and eb4 / eb8 > 2, errors
    assert not res.grad_field.flags.writeable
