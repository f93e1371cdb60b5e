"""planebem-plot: pictures and ParaView files from a finished planebem run.

  planebem-plot [RUNDIR] [-o OUTDIR] [--exact FILE]

reads input.dat, phi_boundary.plt, phi_domain.plt and output.dat of RUNDIR (default: the current
directory) and writes to OUTDIR (default: RUNDIR):
  boundary.png     potential and flux along the boundary against arc length, prescribed and
                   solved values, and the exact solution when exact.dat is there
  domain.png       the interior potential over the domain (filled contours, or a scatter for
                   fewer than 6 field points), with the boundary drawn
  convergence.png  the GMRES error estimate per iteration on a log scale, with the tolerance
  boundary.vtk     VTK legacy POLYDATA: the elements as lines, with potential, flux and the
                   boundary-condition type as cell data
  field.vtk        VTK legacy POLYDATA: the field points as vertices, with the potential
"""

import argparse
import os
import sys

import numpy as np

from . import ToolError
from . import files, geometry

LENGTH = "(length unit of input.dat)"


def boundary_values(m, sol):
    """Potential and flux of every element, prescribed or solved."""
    t1 = m.bctype == 1
    return np.where(t1, m.bcvalue, sol), np.where(t1, sol, m.bcvalue)


def chains_of_model(m):
    """The elements in boundary order: a list of chains, each a list of element indices, found by
    following each element's second node to the element that starts there."""
    starts = {}
    for e, (a, _) in enumerate(m.lnod):
        starts.setdefault(int(a), e)
    seen = np.zeros(m.nelem, bool)
    chains = []
    for first in range(m.nelem):
        if seen[first]:
            continue
        chain, e = [], first
        while not seen[e]:
            seen[e] = True
            chain.append(e)
            nxt = starts.get(int(m.lnod[e, 1]))
            if nxt is None:
                break
            e = nxt
        chains.append(chain)
    return chains


def arc_lengths(m, chains):
    """Arc length of every element's midpoint along its chain, the chains laid end to end."""
    a, b = m.ends()
    length = np.hypot(*(b - a).T)
    s = np.zeros(m.nelem)
    starts, at = [], 0.0
    for chain in chains:
        starts.append(at)
        for e in chain:
            s[e] = at + 0.5 * length[e]
            at += length[e]
    return s, starts, at


def chain_names(m, chains):
    """"outer" for a chain that runs counter-clockwise, "hole k" for one that runs clockwise."""
    names, holes = [], 0
    for c in chains:
        xy = m.xyn[m.lnod[np.array(c), 0] - 1]
        if geometry.signed_area(xy) >= 0:
            names.append("outer")
        else:
            holes += 1
            names.append(f"hole {holes}")
    return names


def plot_boundary(plt, m, sol, exact, path):
    chains = chains_of_model(m)
    s, starts, total = arc_lengths(m, chains)
    u, q = boundary_values(m, sol)
    t1 = m.bctype == 1
    fig, axes = plt.subplots(2, 1, figsize=(9, 7), sharex=True)
    for ax, vals, solved, name in ((axes[0], u, ~t1, "potential u"),
                                   (axes[1], q, t1, "flux \u2202u/\u2202n (outward normal)")):
        for chain in chains:
            c = np.array(chain, dtype=int)
            ax.plot(s[c], vals[c], "-", color="0.75", lw=1, zorder=1)
        ax.plot(s[~solved], vals[~solved], "s", ms=3, color="tab:blue", label="prescribed", zorder=2)
        ax.plot(s[solved], vals[solved], "o", ms=3.5, mfc="none", color="tab:red", label="solved", zorder=3)
        if exact is not None:
            ex = np.where(solved, exact, np.nan)
            for chain in chains:
                c = np.array(chain, dtype=int)
                ax.plot(s[c], ex[c], "-", color="k", lw=1, label=None, zorder=4)
            ax.plot([], [], "-", color="k", lw=1, label="exact")
        for s0 in starts[1:]:
            ax.axvline(s0, color="0.5", ls="--", lw=0.8)
        ax.set_ylabel(name)
        ax.grid(True, alpha=0.3)
    # The chains are named on a second axis above the plot, at the middle of each chain.
    if len(chains) > 1:
        ends = list(starts[1:]) + [total]
        top = axes[0].secondary_xaxis("top")
        top.set_xticks([0.5 * (a + b) for a, b in zip(starts, ends)], chain_names(m, chains), fontsize=8)
        top.tick_params(length=0)
    axes[1].set_xlabel(f"arc length s along the boundary {LENGTH}")
    axes[1].set_xlim(0, total)
    title = m.title.strip() or "planebem"
    fig.suptitle(f"{title}\nboundary solution, {m.nelem} elements", fontsize=10)
    handles, labels = axes[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=len(labels), fontsize=9, frameon=False)
    fig.tight_layout(rect=(0, 0.04, 1, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_domain(plt, m, phif, path):
    import matplotlib.tri as mtri
    a, b = m.ends()
    fig, ax = plt.subplots(figsize=(7.5, 6.5))
    xyf = m.xyf
    drawn = None
    if len(xyf) >= 6:
        try:
            tri = mtri.Triangulation(xyf[:, 0], xyf[:, 1])
            # A triangle is drawn when its centroid and the midpoints of its edges lie in the
            # domain, so no triangle bridges a hole or a re-entrant corner.
            t = tri.triangles
            probes = [xyf[t].mean(axis=1)] + [0.5 * (xyf[t[:, i]] + xyf[t[:, (i + 1) % 3]]) for i in range(3)]
            node_chains = [m.xyn[m.lnod[np.array(c), 0] - 1] for c in chains_of_model(m)]
            outside = np.zeros(len(t), bool)
            for p in probes:
                outside |= ~geometry.inside(p, node_chains)
            tri.set_mask(outside)
            from matplotlib.ticker import MaxNLocator
            levels = MaxNLocator(nbins=20).tick_values(np.min(phif), np.max(phif)) if np.ptp(phif) > 0 else 20
            drawn = ax.tricontourf(tri, phif, levels=levels, cmap="viridis")
            ax.tricontour(tri, phif, levels=levels, colors="k", linewidths=0.3)
        except (ValueError, RuntimeError):
            drawn = None
    if drawn is None:
        drawn = ax.scatter(xyf[:, 0], xyf[:, 1], c=phif, cmap="viridis", s=25)
    else:
        ax.plot(xyf[:, 0], xyf[:, 1], ".", ms=1.5, color="w", alpha=0.6)
    segs = np.stack([a, b], axis=1)
    from matplotlib.collections import LineCollection
    ax.add_collection(LineCollection(segs, colors="k", linewidths=1.2))
    allxy = np.concatenate([m.xyn, xyf]) if len(xyf) else m.xyn
    pad = 0.03 * np.ptp(allxy, axis=0).max()
    ax.set_xlim(allxy[:, 0].min() - pad, allxy[:, 0].max() + pad)
    ax.set_ylim(allxy[:, 1].min() - pad, allxy[:, 1].max() + pad)
    ax.set_aspect("equal")
    ax.set_xlabel(f"x {LENGTH}")
    ax.set_ylabel(f"y {LENGTH}")
    cb = fig.colorbar(drawn, ax=ax, shrink=0.85)
    cb.set_label("potential u")
    ax.set_title(f"{m.title.strip() or 'planebem'}\ninterior potential at {len(xyf)} field points", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_convergence(plt, rep, nelem, path):
    it = np.array([h[0] for h in rep.history])
    est = np.array([h[1] for h in rep.history])
    fig, ax = plt.subplots(figsize=(7.5, 4.8))
    positive = est > 0
    ax.semilogy(it[positive], est[positive], "o-", ms=3, lw=1, label="natural error estimate ||r|| / ||b||")
    if np.isfinite(rep.tol) and rep.tol > 0:
        ax.axhline(rep.tol, color="tab:red", ls="--", lw=1, label=f"tolerance {rep.tol:.3g}")
    ax.set_xlabel("GMRES iteration")
    ax.set_ylabel("relative residual (no unit)")
    status = "converged" if rep.status == 0 else f"error indicator {rep.status}"
    ax.set_title(f"GMRES convergence, {nelem} unknowns, {status}", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def _vtk_real(v):
    return repr(float(v))


def write_vtk_boundary(path, m, sol):
    u, q = boundary_values(m, sol)
    lines = ["# vtk DataFile Version 3.0", (m.title.strip() or "planebem")[:250].replace("\n", " ") + " (boundary)",
             "ASCII", "DATASET POLYDATA", f"POINTS {len(m.xyn)} double"]
    lines += [f"{_vtk_real(x)} {_vtk_real(y)} 0.0" for x, y in m.xyn]
    lines.append(f"LINES {m.nelem} {3 * m.nelem}")
    lines += [f"2 {a - 1} {b - 1}" for a, b in m.lnod]
    lines.append(f"CELL_DATA {m.nelem}")
    for name, vals in (("potential", u), ("flux", q)):
        lines += [f"SCALARS {name} double 1", "LOOKUP_TABLE default"] + [_vtk_real(v) for v in vals]
    lines += ["SCALARS bc_type int 1", "LOOKUP_TABLE default"] + [str(int(t)) for t in m.bctype]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_vtk_field(path, m, phif):
    n = len(m.xyf)
    lines = ["# vtk DataFile Version 3.0", (m.title.strip() or "planebem")[:250] + " (field points)",
             "ASCII", "DATASET POLYDATA", f"POINTS {n} double"]
    lines += [f"{_vtk_real(x)} {_vtk_real(y)} 0.0" for x, y in m.xyf]
    lines.append(f"VERTICES {n} {2 * n}")
    lines += [f"1 {j}" for j in range(n)]
    lines += [f"POINT_DATA {n}", "SCALARS potential double 1", "LOOKUP_TABLE default"]
    lines += [_vtk_real(v) for v in phif]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def run(args):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    f = files.run_files(args.rundir)
    out = args.output or args.rundir
    os.makedirs(out, exist_ok=True)
    for k in ("input.dat", "phi_boundary.plt"):
        if not os.path.exists(f[k]):
            raise ToolError(f"{f[k]}: no such file; run planebem in {args.rundir} first")
    m = files.read_input_dat(f["input.dat"])
    pb = files.read_columns(f["phi_boundary.plt"], 2)
    if len(pb) != m.nelem:
        raise ToolError(f"{f['phi_boundary.plt']}: {len(pb)} lines for {m.nelem} elements")
    sol = pb[:, 1]
    exact = None
    exact_path = args.exact or (f["exact.dat"] if os.path.exists(f["exact.dat"]) else None)
    if exact_path:
        _, ex, _, _ = files.read_exact(exact_path)
        if len(ex) != m.nelem:
            raise ToolError(f"{exact_path}: {len(ex)} element values for {m.nelem} elements")
        exact = ex
    written = []
    plot_boundary(plt, m, sol, exact, os.path.join(out, "boundary.png"))
    write_vtk_boundary(os.path.join(out, "boundary.vtk"), m, sol)
    written += ["boundary.png", "boundary.vtk"]
    if len(m.xyf):
        pd = files.read_columns(f["phi_domain.plt"], 2) if os.path.exists(f["phi_domain.plt"]) else np.zeros((0, 2))
        if len(pd) != len(m.xyf):
            raise ToolError(f"{f['phi_domain.plt']}: {len(pd)} lines for {len(m.xyf)} field points")
        if np.max(np.abs(pd[:, 0] - m.xyf[:, 0])) > 1e-6 * (1 + np.max(np.abs(m.xyf[:, 0]))):
            raise ToolError(f"{f['phi_domain.plt']}: its x column differs from the field points of input.dat")
        plot_domain(plt, m, pd[:, 1], os.path.join(out, "domain.png"))
        write_vtk_field(os.path.join(out, "field.vtk"), m, pd[:, 1])
        written += ["domain.png", "field.vtk"]
    if os.path.exists(f["output.dat"]):
        rep = files.read_output_dat(f["output.dat"])
        if rep.history:
            plot_convergence(plt, rep, m.nelem, os.path.join(out, "convergence.png"))
            written.append("convergence.png")
    print(f"wrote {', '.join(written)} in {out}")


def main(argv=None):
    p = argparse.ArgumentParser(prog="planebem-plot", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("rundir", nargs="?", default=".", help="directory of the finished run (default: .)")
    p.add_argument("-o", "--output", help="directory for the pictures and VTK files (default: RUNDIR)")
    p.add_argument("--exact", help="exact-solution file (default: RUNDIR/exact.dat when present)")
    args = p.parse_args(argv)
    try:
        run(args)
    except ToolError as exc:
        print(f"planebem-plot: error: {exc}", file=sys.stderr)
        return 1
    except OSError as exc:
        print(f"planebem-plot: error: {exc.filename}: {exc.strerror}", file=sys.stderr)
        return 1
    return 0
