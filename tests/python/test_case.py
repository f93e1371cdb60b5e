"""Case and Settings from Python values, read_case and read_settings against the shipped examples,
and the refusals: ValueError for arrays of the wrong shape or dtype, planebem.Error with the
program's own line for what the library refuses."""

import os

import numpy as np
import pytest

import planebem
from conftest import EXAMPLES, circle, circle_case, example_copy, run_program


def test_circle_from_arrays_against_the_exact_solution():
    # u = x^2 - y^2 on a circle: constant elements collocated at their midpoints give second-order
    # potentials, so doubling the elements divides the error by about four.
    errors = []
    for n in (100, 200):
        nodes, elements, kind, value, u, q, field, uf = circle(n)
        r = planebem.solve(planebem.Case(nodes, elements, kind, value, field_points=field),
                           planebem.Settings(tol=1e-12))
        assert r.status == planebem.CONVERGED
        pot, flx = kind == planebem.POTENTIAL, kind == planebem.FLUX
        # The prescribed halves come back exactly as given.
        np.testing.assert_array_equal(r.potential[pot], value[pot])
        np.testing.assert_array_equal(r.flux[flx], value[flx])
        errors.append((np.max(np.abs(r.potential - u)), np.max(np.abs(r.flux - q)), np.max(np.abs(r.field - uf))))
    (eu1, eq1, ef1), (eu2, eq2, ef2) = errors
    assert eu1 < 1e-3 and eq1 < 5e-3 and ef1 < 5e-4, errors
    assert 3.5 < eu1 / eu2 < 4.5, errors
    assert 3.5 < ef1 / ef2 < 4.5, errors
    assert eq2 < eq1 / 2, errors


def test_case_keeps_its_arrays():
    nodes, elements, kind, value, _, _, field, _ = circle(12)
    # Lists and other integer and real dtypes are taken; the arrays read back in the library's types.
    c = planebem.Case(nodes.tolist(), elements.astype(np.uint16), kind.astype(np.int8), value.astype(np.float32),
                      field_points=field, title="twelve")
    assert (c.title, c.element_count, c.field_count) == ("twelve", 12, 4)
    np.testing.assert_array_equal(c.nodes, nodes)
    np.testing.assert_array_equal(c.elements, elements)
    np.testing.assert_array_equal(c.kind, kind)
    np.testing.assert_array_equal(c.value, value.astype(np.float32))
    np.testing.assert_array_equal(c.field_points, field)
    assert ((c.nodes.dtype, c.elements.dtype, c.kind.dtype, c.value.dtype)
            == (np.float64, np.int32, np.int32, np.float64))
    assert c.nodes.shape == (12, 2) and c.kind.shape == (12,)
    with pytest.raises(ValueError):
        c.nodes[0, 0] = 1.0          # a Case does not change once made
    # The views outlive every other reference to the case.
    view = circle_case(16).nodes
    np.testing.assert_array_equal(view, circle(16)[0])
    # No field points: an empty (0, 2) array.
    assert planebem.Case(nodes, elements, kind, value).field_points.shape == (0, 2)


@pytest.mark.parametrize("change, words", [
    (dict(nodes=np.zeros((12, 3))), "nodes: shape (12, 3) where (k, 2) is needed"),
    (dict(nodes=np.zeros(24)), "nodes: shape (24,) where (k, 2) is needed"),
    (dict(nodes=np.zeros((12, 2), dtype=complex)), "nodes: dtype complex128 is not a real or integer type"),
    (dict(nodes=[["a", "b"]] * 12), "nodes: dtype <U1 is not a real or integer type"),
    (dict(elements=np.zeros((12, 2))), "elements: dtype float64 is not an integer type"),
    (dict(elements=np.zeros((12, 2), dtype=bool)), "elements: dtype bool is not an integer type"),
    (dict(elements=np.full((12, 2), 2**31)), "elements: entry 0 is 2147483648, beyond a 32-bit integer"),
    (dict(kind=np.ones(11, dtype=int)), "kind: shape (11,) where (12,) is needed"),
    (dict(kind=[]), "kind: shape (0,) where (12,) is needed"),
    (dict(value=np.zeros((12, 1))), "value: shape (12, 1) where (12,) is needed"),
    (dict(field_points=np.zeros((3, 3))), "field_points: shape (3, 3) where (k, 2) is needed"),
])
def test_case_refuses_arrays(change, words):
    nodes, elements, kind, value, _, _, field, _ = circle(12)
    args = dict(nodes=nodes, elements=elements, kind=kind, value=value, field_points=field)
    args.update(change)
    with pytest.raises(ValueError) as e:
        planebem.Case(**args)
    assert str(e.value) == words


def test_settings_fields():
    s = planebem.Settings()
    assert (s.maxl, s.levmx, s.nexp, s.nloc, s.tol, s.maxia, s.ncellmx, s.nleafmx, s.nkrylov, s.nwksz,
            s.iprec, s.peps, s.igrad, s.threads,
            s.fit_capacities) == (30, 15, 20, 20, 1e-8, 42, 0, 0, 30, 0, 0, 0.0, 0, 0, True)
    s = planebem.Settings(maxl=12, tol=1e-10, nwksz=2**40, iprec=1, threads=2)
    assert (s.maxl, s.tol, s.nwksz, s.iprec, s.threads, s.nexp) == (12, 1e-10, 2**40, 1, 2, 20)
    s.nexp = 25
    assert s == planebem.Settings(maxl=12, tol=1e-10, nwksz=2**40, iprec=1, threads=2, nexp=25)
    assert s != planebem.Settings() and s != 5 and planebem.Settings(igrad=1) != planebem.Settings()
    assert repr(planebem.Settings()).startswith("planebem.Settings(maxl=30, levmx=15, nexp=20,")
    with pytest.raises(TypeError, match="unexpected keyword argument 'maxlevel'"):
        planebem.Settings(maxlevel=3)
    with pytest.raises(TypeError):
        planebem.Settings(maxl=2.5)      # an integer field takes no real
    with pytest.raises(TypeError):
        planebem.Settings(30)            # keywords only


def test_read_examples():
    # Against the files themselves: every example's nodes, elements (1-based there) and values.
    for name in ("square", "circle", "annulus"):
        c = planebem.read_case(os.path.join(EXAMPLES, name))
        with open(os.path.join(EXAMPLES, name, "input.dat")) as f:
            lines = f.read().split("\n")
        n, k = map(int, lines[1].split()[:2])
        records = [line.split() for line in lines[3:3 + n]]
        elements = [line.split() for line in lines[4 + n:4 + 2 * n]]
        fields = [line.split() for line in lines[5 + 2 * n:5 + 2 * n + k]]
        assert c.title.rstrip() == lines[0][:80].rstrip()
        np.testing.assert_array_equal(c.nodes, np.array([[float(r[1]), float(r[2])] for r in records]))
        np.testing.assert_array_equal(c.elements, np.array([[int(r[1]) - 1, int(r[2]) - 1] for r in elements]))
        np.testing.assert_array_equal(c.kind, np.array([int(r[3]) for r in elements]))
        np.testing.assert_array_equal(c.value, np.array([float(r[4]) for r in elements]))
        want = np.array([[float(r[1]), float(r[2])] for r in fields]).reshape(-1, 2)
        np.testing.assert_array_equal(c.field_points, want)
    assert planebem.read_settings(os.path.join(EXAMPLES, "square")) == planebem.Settings(
        maxl=4, levmx=4, nexp=20, nloc=20, tol=1e-8, maxia=42, ncellmx=0, nleafmx=0, nkrylov=30, nwksz=0,
        fit_capacities=False)


def program_line(folder):
    """The one console line of the program's refusal in `folder` (it must refuse with status 1)."""
    status, out = run_program(folder)
    assert status == 1, out
    lines = [line for line in out.split("\n") if line.strip()]
    return lines[-1]


def test_read_refusals_carry_the_programs_line(tmp_path):
    # (file, what to replace, by what): each breaks one record; read_case or read_settings raises
    # planebem.Error whose message is the line the program prints for the same folder.
    cases = [
        ("input.dat", "\n5 5 6 2 0.0\n", "\n5 5 99 2 0.0\n"),          # an element's node beyond the nodes
        ("input.dat", "\n3 0.2 0.0\n", "\n3 0.2 zero\n"),              # a real that is not one
        ("input.dat", "\n7 7 8 2 0.0\n", "\n7 7 8 3 0.0\n"),           # a kind that is neither 1 nor 2
        ("input.fmm", "4 4 20 20 1e-08", "4 4 20"),                    # record 1 cut short at the end
        ("input.fmm", "42 0 0 30 0", "42 0 0 30 0\n2 0.0"),            # a preconditioner that does not exist
    ]
    seen = set()
    for k, (name, old, new) in enumerate(cases):
        folder = example_copy(tmp_path / str(k), "square")
        path = folder / name
        text = path.read_text()
        assert old in text, (name, old)
        path.write_text(text.replace(old, new, 1))
        line = program_line(folder)
        with pytest.raises(planebem.Error) as e:
            planebem.read_settings(folder)
            planebem.read_case(folder)
            planebem.solve(planebem.read_case(folder), planebem.read_settings(folder))
        assert e.value.args[0] == line, (k, line)
        assert str(e.value) == line and e.value.status == 1
        seen.add(line)
    assert len(seen) == len(cases)
    # A folder without the files: the program's line, for str and os.PathLike alike.
    empty = tmp_path / "empty"
    empty.mkdir()
    line = program_line(empty)
    for folder in (empty, str(empty)):
        with pytest.raises(planebem.Error) as e:
            planebem.read_settings(folder)
        assert str(e.value) == line


def test_solve_refuses_a_broken_case():
    # Node numbers, kinds and the count of nodes are the library's to check: solve raises its
    # Error, naming the element and the value in the Case's own (0-based) numbering.
    nodes, elements, kind, value, _, _, field, _ = circle(12)
    bad_node = elements.copy()
    bad_node[5, 1] = 12
    bad_kind = kind.copy()
    bad_kind[3] = 0
    cases = [((nodes, bad_node, kind), ["element 5", "node number 12", "0..11"]),
             ((nodes, elements, bad_kind), ["element 3", "kind 0"]),
             ((nodes[:11], elements, kind), ["nodes", "12 elements"])]
    for (n, e, t), words in cases:
        with pytest.raises(planebem.Error) as err:
            planebem.solve(planebem.Case(n, e, t, value, field_points=field))
        assert err.value.status == 1
        for w in words:
            assert w in str(err.value)


def test_a_title_that_is_not_utf8(tmp_path):
    # input.dat's bytes need not be UTF-8: they read as lone surrogates and go back unchanged.
    folder = example_copy(tmp_path, "square")
    path = folder / "input.dat"
    text = path.read_bytes()
    path.write_bytes(b"Plaque chauff\xe9e" + text[text.index(b"\n"):])
    c = planebem.read_case(folder)
    assert c.title.rstrip() == "Plaque chauff\udce9e"
    again = planebem.Case(c.nodes, c.elements, c.kind, c.value, c.field_points, title=c.title)
    r = planebem.solve(again, planebem.read_settings(folder))
    assert r.report.startswith("Plaque chauff\udce9e")
    planebem.write_results(tmp_path, again, r)
    assert (tmp_path / "output.dat").read_bytes().startswith(b"Plaque chauff\xe9e")
