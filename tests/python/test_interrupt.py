"""Ctrl-C during a solve: a child process solving a case that would iterate for half a minute gets
SIGINT while GMRES runs, and the solve ends promptly with KeyboardInterrupt, whether the signal
is found by the module's own check between iterations (no progress function) or inside the
user's progress function; the process solves again afterwards."""

import os
import signal
import subprocess
import sys
import time

import pytest

CHILD = r"""
import sys, time
sys.path.insert(0, {here!r})
import planebem
from conftest import circle_case

# Tolerance out of reach, 11 cycles of 100 steps: about 1100 iterations of 20 ms and more.
case = circle_case(20000)
settings = planebem.Settings(tol=1e-300, nkrylov=100, maxl=40, ncellmx=4000, nleafmx=4000)
mode = sys.argv[1]

def slow(it, est):
    if it == 1:
        print("iterating", flush=True)
    time.sleep(0.01)

print("solving", flush=True)
try:
    planebem.solve(case, settings, progress=slow if mode == "progress" else None)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
r = planebem.solve(circle_case(200))
print("solved again", r.status, flush=True)
"""


@pytest.mark.parametrize("mode, ready", [("check", "solving"), ("progress", "iterating")])
def test_ctrl_c_stops_the_solve(mode, ready):
    here = os.path.dirname(os.path.realpath(__file__))
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(here=here), mode], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ, OMP_NUM_THREADS="2"))
    try:
        for want in ("solving",) if ready == "solving" else ("solving", ready):
            line = child.stdout.readline().strip()
            if line != want:
                child.kill()
                pytest.fail(f"the child wrote {line!r} where {want!r} was due: {child.communicate()[1][-2000:]}")
        if ready == "solving":
            time.sleep(1.0)          # past the set-up: the tree and the leaf blocks take 0.1 s
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    lines = out.split("\n")
    assert child.returncode == 0, out + err
    assert lines[0].split()[0] == "interrupted", out + err
    assert float(lines[0].split()[1]) - sent < 5.0, "the solve went on after the signal"
    assert lines[1] == "solved again 0", out + err
