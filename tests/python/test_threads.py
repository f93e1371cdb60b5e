"""Solves on several Python threads at once: each gives the bits it gives alone, and the
interpreter runs other threads while they work."""

import threading

import numpy as np

import planebem
from conftest import circle_case, without_cpu_line


def test_two_solves_on_two_threads_equal_separate_solves():
    # Different cases, preconditioners and thread counts, so that one solve's state showing in the
    # other would change its bits.
    jobs = [(circle_case(5000, "leaf blocks"), planebem.Settings(maxl=40, tol=1e-10, threads=2)),
            (circle_case(3000, "hierarchical"), planebem.Settings(nexp=25, nloc=25, tol=1e-10, iprec=1,
                                                                  ncellmx=400, nleafmx=250, threads=1))]
    alone = [planebem.solve(c, s) for c, s in jobs]
    together = [None] * len(jobs)
    start = threading.Barrier(len(jobs))

    def work(k):
        start.wait()
        together[k] = planebem.solve(*jobs[k])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(alone, together):
        assert b is not None and b.status == a.status == planebem.CONVERGED
        for f in ("potential", "flux", "field", "history"):
            np.testing.assert_array_equal(getattr(b, f), getattr(a, f), f)
        assert without_cpu_line(b.report) == without_cpu_line(a.report)


def test_the_interpreter_runs_during_a_solve():
    # A counter on the main thread advances between GMRES iterations of a solve on another
    # thread only when the solve does not hold the interpreter's lock.
    case = circle_case(20000)
    marks = []
    count = [0]
    done = threading.Event()

    def work():
        planebem.solve(case, planebem.Settings(maxl=40, tol=1e-12), progress=lambda it, est: marks.append(count[0]))
        done.set()

    t = threading.Thread(target=work)
    t.start()
    while not done.is_set():
        count[0] += 1
    t.join()
    assert len(marks) > 2
    assert marks[-1] - marks[0] > 1000, marks
