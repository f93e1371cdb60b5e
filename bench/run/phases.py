#!/usr/bin/python3
"""The split of a whole run of the program, from the arrival times of its console lines.

    phases.py PROGRAM DIR [--threads N] [--repeat R]

Runs PROGRAM (the planebem executable) in DIR, stamps every console line as it arrives and
prints one line per run with the phases, in seconds:

    input     start of the process to the tree summary's last line (reading input.fmm and
              input.dat, the frame, the element geometry, xy.plt, the enclosing square, the tree)
    factor    the tree summary to the factorization's report line (0 without record 3)
    solve     the factorization (or the tree) to the GMRES status line (right-hand side, GMRES)
    files     the GMRES status line to the CPU-time line (solution listing, phi_boundary.plt,
              the interior field and phi_domain.plt)
    exit      the CPU-time line to the end of the process (closing the files, freeing memory)
    whole     the whole process
    core      the tree summary to the GMRES status line (factorization, right-hand side, GMRES)

and the ratio whole / core, with the load average at the start of the run.
"""
import argparse
import os
import subprocess
import sys
import time


def one_run(program, d, threads):
    env = dict(os.environ)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    load = os.getloadavg()[0]
    t0 = time.monotonic()
    p = subprocess.Popen([program], cwd=d, env=env, stdout=subprocess.PIPE, text=True, bufsize=1)
    stamps = []
    for line in p.stdout:
        stamps.append((time.monotonic() - t0, line.rstrip("\n")))
    status = p.wait()
    whole = time.monotonic() - t0

    def first(prefix):
        for t, s in stamps:
            if s.lstrip().startswith(prefix):
                return t
        return None

    t_tree1 = first("Number of cells")
    t_fact = first("Hierarchical factorization:")
    t_gmres = first("Error indicator from GMRES:")
    t_cpu = first("Total CPU time used")
    if None in (t_tree1, t_gmres, t_cpu):
        sys.exit(f"phases.py: the run in {d} ended with status {status} before its GMRES status line")
    fact_end = t_fact if t_fact is not None else t_tree1
    return {
        "input": t_tree1,
        "factor": fact_end - t_tree1,
        "solve": t_gmres - fact_end,
        "files": t_cpu - t_gmres,
        "exit": whole - t_cpu,
        "whole": whole,
        "core": t_gmres - t_tree1,
        "status": status,
        "load": load,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("dir")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--repeat", type=int, default=1)
    a = ap.parse_args()
    program = os.path.abspath(a.program)
    for _ in range(a.repeat):
        r = one_run(program, a.dir, a.threads)
        print(" ".join(f"{k}={r[k]:.3f}" for k in ("input", "factor", "solve", "files", "exit", "whole", "core"))
              + f" ratio={r['whole'] / r['core']:.2f} status={r['status']} load={r['load']:.2f}", flush=True)


if __name__ == "__main__":
    main()
