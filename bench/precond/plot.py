#!/usr/bin/env python3
"""Plot of the iterations to tol against N, leaf blocks beside the hierarchical factorization.

   plot.py OUT.png RESULTS...   (RESULTS: the key=value lines of sweep.sh)
"""
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

out, files = sys.argv[1], sys.argv[2:]
rows = []
for f in files:
    for line in open(f):
        d = dict(re.findall(r"(\w+)=(\S+)", line))
        if "iters" in d and "peps" not in d:
            rows.append(d)
fig, ax = plt.subplots(figsize=(7, 4.5))
for shape in sorted({r["case"] for r in rows}):
    for prec, style in (("leaf", "s--"), ("hier", "o-")):
        pts = sorted((int(r["nelem"]), int(r["iters"]), r["istat"]) for r in rows if r["case"] == shape and r["prec"] == prec)
        if pts:
            label = f"{shape}: {'leaf blocks' if prec == 'leaf' else 'hierarchical'}"
            ax.loglog([p[0] for p in pts], [p[1] for p in pts], style, label=label)
            for n, it, st in pts:
                if st != "0":
                    ax.annotate("not converged", (n, it), fontsize=7)
ax.set_xlabel("elements N")
ax.set_ylabel("GMRES(30) iterations to tol 1e-10")
ax.grid(True, which="both", alpha=0.3)
ax.legend(fontsize=7, ncol=2)
fig.tight_layout()
fig.savefig(out, dpi=110)
print("plot:", out)
