#!/usr/bin/python3
"""The Python module against the program on a large case: the same report, the same four files,
arrays that round to every digit the files print, and two solves on two Python threads at once
that give the bits of a solve alone.

    agreement.py --build BUILD [-n N] [--shape annulus|ellipse] [--prec leaf|hier|auto] [--threads T]
                 [--keep DIR]

planebem-mesh writes the case (N elements, default 100000, its own choice of input.fmm for N with
the preconditioner --prec, default auto, a grid of field points); the program BUILD/src/run/planebem solves it in its folder on T threads
(default 2), and the module of BUILD/python solves the same folder's case through
planebem.read_case and planebem.read_settings on T threads, then twice more at the same time on
two Python threads, with 1 and with T threads. Prints one line per comparison and the times; the
exit status is 1 when any comparison fails.
"""
import argparse
import decimal
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
FILES = ("output.dat", "phi_boundary.plt", "xy.plt", "phi_domain.plt")


def without_cpu_line(text):
    return "\n".join(line for line in text.split("\n") if "Total CPU time used" not in line)


def printed_mismatches(tokens, values):
    """Indices where a value is more than half a unit of the printed token's last digit away from
    it (computed exactly)."""
    bad = []
    for i, (s, v) in enumerate(zip(tokens, values)):
        p = decimal.Decimal(s.replace("D", "E"))
        if not abs(decimal.Decimal(float(v)) - p) <= decimal.Decimal(1).scaleb(p.as_tuple().exponent) / 2:
            bad.append(i)
    return bad


def column(path, k):
    with open(path) as f:
        return [line.split()[k] for line in f if line.strip()]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="the build folder (holds src/run/planebem and python/)")
    p.add_argument("-n", type=int, default=100000, help="elements (default 100000)")
    p.add_argument("--shape", choices=("annulus", "ellipse"), default="annulus")
    p.add_argument("--prec", choices=("leaf", "hier", "auto"), default="auto", help="planebem-mesh's --prec")
    p.add_argument("--threads", type=int, default=2, help="threads of the program and of the module's solve")
    p.add_argument("--keep", help="write the case and the module's files below KEEP and leave them")
    args = p.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import numpy as np
    import planebem

    top = args.keep or tempfile.mkdtemp(prefix="planebem-agreement-")
    run, mine = os.path.join(top, "run"), os.path.join(top, "module")
    os.makedirs(mine, exist_ok=True)
    shape = (["annulus", "--radius", "2", "--inner-radius", "1", "--function", "lnr", "--bc", "outer-potential"]
             if args.shape == "annulus" else ["ellipse", "--semi-axes", "2", "1", "--function", "expcos"])
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "planebem-mesh"), "shapes", *shape, "-n", str(args.n),
                    "--prec", args.prec, "--field", "grid:100", "-o", run], check=True, stdout=subprocess.DEVNULL)

    t0 = time.perf_counter()
    done = subprocess.run([os.path.join(build, "src", "run", "planebem")], cwd=run, capture_output=True, text=True,
                          env=dict(os.environ, OMP_NUM_THREADS=str(args.threads)))
    t_program = time.perf_counter() - t0

    case, settings = planebem.read_case(run), planebem.read_settings(run)
    settings.threads = args.threads
    t0 = time.perf_counter()
    r = planebem.solve(case, settings)
    t_module = time.perf_counter() - t0
    planebem.write_results(mine, case, r)

    failed = []

    def check(what, ok, detail=""):
        print(f"{'agrees' if ok else 'DIFFERS'}: {what}{detail}")
        if not ok:
            failed.append(what)

    print(f"{args.shape}, {case.element_count} elements, {case.field_count} field points; {settings!r}")
    print(f"program: status {done.returncode}, {t_program:.2f} s; module: status {r.status}, {r.iterations} "
          f"iterations, {t_module:.2f} s ({args.threads} threads each)")
    check("status", r.status == done.returncode)
    check("the report and the console", without_cpu_line(r.report) == without_cpu_line(done.stdout))
    for f in FILES:
        with open(os.path.join(run, f), "rb") as a, open(os.path.join(mine, f), "rb") as b:
            x, y = a.read(), b.read()
        check(f"{f} from write_results", without_cpu_line(x.decode("latin-1")) == without_cpu_line(y.decode("latin-1")),
              f" ({len(x)} bytes)")
    unknown = np.where(case.kind == planebem.POTENTIAL, r.flux, r.potential)
    bad = printed_mismatches(column(os.path.join(run, "phi_boundary.plt"), 1), unknown)
    check("the solved boundary values and phi_boundary.plt's 15 digits", not bad,
          f" ({len(unknown)} values, {len(bad)} off)")
    bad = printed_mismatches(column(os.path.join(run, "phi_domain.plt"), 1), r.field)
    check("the field and phi_domain.plt's 8 digits", not bad, f" ({len(r.field)} values, {len(bad)} off)")

    # Two solves at once on two Python threads, at 1 and at T threads.
    counts = (1, args.threads)
    together = [None, None]

    def work(k):
        s = planebem.read_settings(run)
        s.threads = counts[k]
        together[k] = planebem.solve(case, s)

    t0 = time.perf_counter()
    workers = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    t_both = time.perf_counter() - t0
    print(f"two solves together: {t_both:.2f} s")
    for k, other in enumerate(together):
        same = other is not None and all(np.array_equal(getattr(other, f), getattr(r, f))
                                         for f in ("potential", "flux", "field", "history"))
        check(f"the solve on {counts[k]} thread(s) beside another and the solve alone, bit for bit", same)
    if not args.keep:
        shutil.rmtree(top, ignore_errors=True)
    if failed:
        print(f"agreement.py: {len(failed)} comparison(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
