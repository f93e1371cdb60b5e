"""planebem-plot: pictures and ParaView files from a finished planebem run.

  planebem-plot [RUNDIR] [-o OUTDIR] [--exact FILE] [--solve]

reads input.dat, phi_boundary.plt, phi_domain.plt and output.dat of RUNDIR (default: the current
directory), and groups.dat, probes.dat and exact.dat when planebem-mesh wrote them, and writes to
OUTDIR (default: RUNDIR). With --solve it solves RUNDIR's input.dat and input.fmm itself through
the Python module planebem (from PYTHONPATH, else from the checkout's build/python) and needs no
result files. It writes:
  boundary.png     potential and flux along the boundary against arc length, prescribed and
                   solved values per group, and the exact solution when exact.dat is there
  boundary.csv     per element: element, group, arc length, x, y, potential, flux
  groups.csv       per group: elements, length, mean potential, total flux (also printed)
  domain.png       the interior potential over the domain (filled contours, or a scatter for
                   fewer than 6 field points), with the boundary drawn
  profile.png      the potential along each probe line (with probes.dat), and profile.csv
  convergence.png  the GMRES error estimate per iteration on a log scale, with the tolerance
  boundary.vtk     VTK legacy POLYDATA: the elements as lines, with potential, flux and the
                   boundary-condition type as cell data
  field.vtk        VTK legacy POLYDATA: the field points as vertices, with the potential
and, when the run wrote the gradients (igrad 1 in record 3 of input.fmm: grad_domain.plt and
grad_boundary.plt, read only when output.dat's echo says this run wrote them; with --solve, when
input.fmm asks for them):
  flux.png         the potential map with the flux -grad u as streamlines and arrows over it
  boundary_gradient.png  |grad u| along the boundary, with its normal part (the flux) and its
                   tangential part (du/ds)
  boundary.vtk and field.vtk then carry the vector `gradient` as well, and groups.csv the largest
  |grad u| of each group
"""

import argparse
import csv
import os
import sys

import numpy as np

from . import ToolError
from . import files, geometry

LENGTH = "(length unit of input.dat)"
SCREEN_POINTS = 2000      # bins of a decimated curve: about the pixels across a picture
DOTS_UP_TO = 300          # field points drawn as dots only up to this many
PICTURE_POINTS = 25000    # field points of the contour picture, at most (a picture's pixels)
ARROWS = 200              # arrows of the flux picture, at most
STREAM_GRID = 160         # grid points of the streamlines across the picture's larger side


def boundary_values(m, sol):
    """Potential and flux of every element, prescribed or solved."""
    t1 = m.bctype == 1
    return np.where(t1, m.bcvalue, sol), np.where(t1, sol, m.bcvalue)


def chains_of_model(m):
    """The elements in boundary order: a list of chains, each a list of element indices, found by
    following each element's second node to the element that starts there (found once per
    model and kept on it)."""
    cached = getattr(m, "_element_chains", None)
    if cached is not None:
        return cached
    first_nodes = m.lnod[:, 0]
    order = np.argsort(first_nodes, kind="stable")
    at = np.searchsorted(first_nodes[order], m.lnod[:, 1])
    at = np.minimum(at, m.nelem - 1)
    found = first_nodes[order][at] == m.lnod[:, 1]
    nxt = np.where(found, order[at], -1).tolist()
    seen = np.zeros(m.nelem, bool)
    chains = []
    for first in range(m.nelem):
        if seen[first]:
            continue
        chain, e = [], first
        while e >= 0 and not seen[e]:
            seen[e] = True
            chain.append(e)
            e = nxt[e]
        chains.append(chain)
    m._element_chains = chains
    return chains


def arc_lengths(m, chains):
    """Arc length of every element's midpoint along its chain, the chains laid end to end."""
    a, b = m.ends()
    length = np.hypot(*(b - a).T)
    s = np.zeros(m.nelem)
    starts, at = [], 0.0
    for chain in chains:
        c = np.array(chain, dtype=int)
        run = np.cumsum(length[c])
        starts.append(at)
        s[c] = at + run - 0.5 * length[c]
        at += float(run[-1])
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


def decimate(x, y, bins=SCREEN_POINTS):
    """The points of a curve that a picture `bins` pixels wide can show: where there are more
    than two points per bin, the lowest and the highest of each bin, in order of x."""
    n = len(x)
    if n <= 2 * bins:
        return x, y
    order = np.argsort(x, kind="stable")
    x, y = x[order], y[order]
    edges = np.linspace(x[0], x[-1], bins + 1)
    b = np.clip(np.searchsorted(edges, x, side="right") - 1, 0, bins - 1)
    starts = np.searchsorted(b, np.arange(bins))
    stops = np.searchsorted(b, np.arange(bins), side="right")
    keep = []
    for lo, hi in zip(starts, stops):
        if hi > lo:
            seg = y[lo:hi]
            i, j = lo + int(np.argmin(seg)), lo + int(np.argmax(seg))
            keep += sorted({i, j})
    keep = np.array(keep, dtype=int)
    return x[keep], y[keep]


def thin_polyline(xy, most=20000):
    """A closed chain's nodes, every k-th kept so that at most `most` remain (a picture cannot
    show more), closed back to its first node."""
    step = max(1, int(np.ceil(len(xy) / most)))
    pts = xy[::step]
    return np.vstack([pts, pts[:1]])


def unconverged_mark(fig, rep):
    """A red line on the picture of a run whose GMRES did not converge."""
    if rep is not None and rep.status not in (None, 0):
        fig.text(0.01, 0.995, f"NOT CONVERGED: GMRES error indicator {rep.status}", color="red",
                 fontsize=10, fontweight="bold", ha="left", va="top")


def element_groups(m, chains, groups_path):
    """The group names and every element's index into them: from groups.dat when it is there,
    else one group per chain, named after it."""
    if groups_path and os.path.exists(groups_path):
        return files.read_groups(groups_path, m.nelem)
    code = np.zeros(m.nelem, dtype=int)
    names = chain_names(m, chains)
    for k, c in enumerate(chains):
        code[np.array(c, dtype=int)] = k
    return names, code


def plot_boundary(plt, m, sol, exact, groups, rep, path):
    names, gidx = groups
    chains = chains_of_model(m)
    s, starts, total = arc_lengths(m, chains)
    u, q = boundary_values(m, sol)
    t1 = m.bctype == 1
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    rows = 2 if exact is None else 3
    fig, axes = plt.subplots(rows, 1, figsize=(9, 7 if exact is None else 9), sharex=True)
    for ax, vals, solved, name in ((axes[0], u, ~t1, "potential u"),
                                   (axes[1], q, t1, "flux \u2202u/\u2202n (outward normal)")):
        for chain in chains:
            c = np.array(chain, dtype=int)
            ax.plot(*decimate(s[c], vals[c]), "-", color="0.75", lw=1, zorder=1)
        for k, g in enumerate(names):
            col = colours[k % len(colours)]
            for mask, marker, kw in ((~solved, "s", dict(ms=3)), (solved, "o", dict(ms=3.5, mfc="none"))):
                sel = mask & (gidx == k)
                if np.any(sel):
                    ax.plot(*decimate(s[sel], vals[sel]), marker, color=col, ls="none", zorder=2, **kw)
        if exact is not None:
            ex = np.where(solved, exact, np.nan)
            for chain in chains:
                c = np.array(chain, dtype=int)
                keep = ~np.isnan(ex[c])
                if np.any(keep):
                    ax.plot(*decimate(s[c][keep], ex[c][keep]), "-", color="k", lw=1, zorder=4)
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
    if exact is not None:
        # The error of every solved value (the flux on potential elements, the potential on
        # flux elements), in the units of each.
        err = sol - exact
        for chain in chains:
            c = np.array(chain, dtype=int)
            axes[2].plot(*decimate(s[c], err[c]), "-", color="tab:red", lw=0.8)
        axes[2].set_ylabel("error of the solved value\n(solved \u2212 exact)")
        axes[2].grid(True, alpha=0.3)
        for s0 in starts[1:]:
            axes[2].axvline(s0, color="0.5", ls="--", lw=0.8)
    axes[-1].set_xlabel(f"arc length s along the boundary {LENGTH}")
    axes[-1].set_xlim(0, total)
    title = m.title.strip() or "planebem"
    fig.suptitle(f"{title}\nboundary solution, {m.nelem} elements", fontsize=10)
    from matplotlib.lines import Line2D
    handles = [Line2D([], [], marker="s", ls="none", color=colours[k % len(colours)], ms=5, label=str(g))
               for k, g in enumerate(names[:12])]
    handles += [Line2D([], [], marker="s", ls="none", color="0.3", ms=4, label="prescribed"),
                Line2D([], [], marker="o", ls="none", color="0.3", mfc="none", ms=4, label="solved")]
    if exact is not None:
        handles.append(Line2D([], [], color="k", lw=1, label="exact"))
    fig.legend(handles=handles, loc="lower center", ncol=min(len(handles), 6), fontsize=8, frameon=False)
    rows = (len(handles) + 5) // 6
    fig.tight_layout(rect=(0, 0.035 * rows, 1, 0.97))
    unconverged_mark(fig, rep)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_domain(plt, m, phif, sol, rep, path, grad=None):
    """The potential map; with grad ((field gradient (nf, 2), boundary gradient (nelem, 2))) the
    flux -grad u over it as streamlines (on a grid, interpolated on the map's triangles) and
    arrows (at most ARROWS of the field points)."""
    import matplotlib.tri as mtri
    from matplotlib.collections import LineCollection
    from mpl_toolkits.axes_grid1 import make_axes_locatable
    a, b = m.ends()
    ext = np.ptp(m.xyn, axis=0)
    fig, ax = plt.subplots(figsize=(7.5, float(np.clip(1.4 + 6.0 * ext[1] / max(ext[0], 1e-300), 3.5, 9.0))))
    xyf = m.xyf
    chains = chains_of_model(m)
    node_chains = [m.xyn[m.lnod[np.array(c), 0] - 1] for c in chains]
    drawn = None
    if len(xyf) >= 6:
        # The boundary's own values (at the element midpoints, thinned) join the field points,
        # so the colours reach the boundary and the holes come out round.
        # Beyond what a picture can resolve, every k-th field point is enough.
        fstep = max(1, int(np.ceil(len(xyf) / PICTURE_POINTS)))
        u, _ = boundary_values(m, sol)
        xym = 0.5 * (a + b)
        step = max(1, int(np.ceil(m.nelem / min(max(len(xyf[::fstep]), 2000), 10000))))
        pts = np.vstack([xyf[::fstep], xym[::step]])
        vals = np.concatenate([phif[::fstep], u[::step]])
        nf = len(xyf[::fstep])
        longest = float(np.max(np.hypot(*(b - a).T))) * step
        try:
            tri = mtri.Triangulation(pts[:, 0], pts[:, 1])
            t = tri.triangles
            # A triangle is drawn when its centroid and the midpoints of its edges lie in the
            # domain, so no triangle bridges a hole or a re-entrant corner; an edge between two
            # neighbouring boundary points (a chord of the boundary) is not probed.
            probes = [pts[t].mean(axis=1)]
            for i in range(3):
                p, r = t[:, i], t[:, (i + 1) % 3]
                mid = 0.5 * (pts[p] + pts[r])
                chord = (p >= nf) & (r >= nf) & (np.hypot(*(pts[p] - pts[r]).T) <= 2.0 * longest)
                probes.append(np.where(chord[:, None], probes[0], mid))
            outside = np.zeros(len(t), bool)
            for p in probes:
                outside |= ~geometry.inside(p, node_chains)
            tri.set_mask(outside)
            from matplotlib.ticker import MaxNLocator
            if np.ptp(vals) > 0:
                levels = MaxNLocator(nbins=20).tick_values(np.min(vals), np.max(vals))
                drawn = ax.tricontourf(tri, vals, levels=levels, cmap="viridis")
                ax.tricontour(tri, vals, levels=levels, colors="k", linewidths=0.3 if grad is None else 0.15)
            else:
                drawn = ax.tripcolor(tri, vals, cmap="viridis", shading="gouraud")
            if grad is not None:
                gd, gb = grad
                g = np.vstack([gd[::fstep], gb[::step]])
                flux_streamlines(ax, tri, pts, -g)
        except (ValueError, RuntimeError):
            drawn = None
    if drawn is None:
        drawn = ax.scatter(xyf[:, 0], xyf[:, 1], c=phif, cmap="viridis", s=25)
    elif len(xyf) <= DOTS_UP_TO and grad is None:
        ax.plot(xyf[:, 0], xyf[:, 1], ".", ms=1.5, color="w", alpha=0.6)
    if grad is not None and len(xyf):
        k = max(1, int(np.ceil(len(xyf) / ARROWS)))
        ax.quiver(xyf[::k, 0], xyf[::k, 1], -grad[0][::k, 0], -grad[0][::k, 1], color="k", alpha=0.8,
                  width=0.0025, zorder=3)
    ax.add_collection(LineCollection([thin_polyline(c) for c in node_chains], colors="k", linewidths=1.2))
    allxy = np.concatenate([m.xyn, xyf]) if len(xyf) else m.xyn
    pad = 0.03 * np.ptp(allxy, axis=0).max()
    ax.set_xlim(allxy[:, 0].min() - pad, allxy[:, 0].max() + pad)
    ax.set_ylim(allxy[:, 1].min() - pad, allxy[:, 1].max() + pad)
    ax.set_aspect("equal")
    ax.set_xlabel(f"x {LENGTH}")
    ax.set_ylabel(f"y {LENGTH}")
    # A colour bar beside the axes and as tall as they are.
    cax = make_axes_locatable(ax).append_axes("right", size="4%", pad=0.1)
    cb = fig.colorbar(drawn, cax=cax)
    cb.set_label("potential u")
    what = "interior potential" if grad is None else "flux \u2212\u2207u (streamlines, arrows) over the potential"
    ax.set_title(f"{m.title.strip() or 'planebem'}\n{what} at {len(xyf)} field points", fontsize=10)
    fig.tight_layout()
    unconverged_mark(fig, rep)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def flux_streamlines(ax, tri, pts, g):
    """Streamlines of the vector field g (one row per point of the triangulation tri, whose
    points are pts), interpolated linearly on the triangles that are not masked onto a grid of
    STREAM_GRID points across the larger side; outside them the grid is masked, so the lines end
    at the boundary."""
    import matplotlib.tri as mtri
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    ext = np.maximum(hi - lo, 1e-300)
    nx = int(STREAM_GRID if ext[0] >= ext[1] else max(8, round(STREAM_GRID * ext[0] / ext[1])))
    ny = int(STREAM_GRID if ext[1] > ext[0] else max(8, round(STREAM_GRID * ext[1] / ext[0])))
    x, y = np.linspace(lo[0], hi[0], nx), np.linspace(lo[1], hi[1], ny)
    X, Y = np.meshgrid(x, y)
    U = mtri.LinearTriInterpolator(tri, g[:, 0])(X, Y)
    V = mtri.LinearTriInterpolator(tri, g[:, 1])(X, Y)
    if np.ma.count(U) < 4:
        return
    ax.streamplot(x, y, U, V, color="w", linewidth=0.7, density=1.4, arrowsize=0.8, zorder=2)


def tangents_and_normals(m):
    """Unit tangent (first node to second) and outward normal (the tangent turned clockwise) of
    every element."""
    a, b = m.ends()
    t = (b - a) / np.hypot(*(b - a).T)[:, None]
    return t, np.column_stack([t[:, 1], -t[:, 0]])


def plot_boundary_gradient(plt, m, gb, groups, rep, path):
    """|grad u| along the boundary against arc length, per group, with its normal part (the
    flux) and its tangential part (du/ds)."""
    names, gidx = groups
    chains = chains_of_model(m)
    s, starts, total = arc_lengths(m, chains)
    t, n = tangents_and_normals(m)
    mag = np.hypot(gb[:, 0], gb[:, 1])
    normal = np.sum(gb * n, axis=1)
    tangential = np.sum(gb * t, axis=1)
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    fig, axes = plt.subplots(2, 1, figsize=(9, 6.5), sharex=True)
    for chain in chains:
        c = np.array(chain, dtype=int)
        axes[0].plot(*decimate(s[c], mag[c]), "-", color="0.75", lw=1, zorder=1)
        axes[1].plot(*decimate(s[c], normal[c]), "-", color="tab:blue", lw=1)
        axes[1].plot(*decimate(s[c], tangential[c]), "-", color="tab:orange", lw=1)
    for k, g in enumerate(names):
        sel = gidx == k
        if np.any(sel):
            axes[0].plot(*decimate(s[sel], mag[sel]), "o", ms=2.5, color=colours[k % len(colours)], ls="none",
                         label=str(g), zorder=2)
    axes[0].set_ylabel("|\u2207u|")
    axes[1].set_ylabel("parts of \u2207u")
    axes[1].plot([], [], "-", color="tab:blue", label="normal: flux \u2202u/\u2202n")
    axes[1].plot([], [], "-", color="tab:orange", label="tangential: \u2202u/\u2202s")
    for ax in axes:
        for s0 in starts[1:]:
            ax.axvline(s0, color="0.5", ls="--", lw=0.8)
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=8, ncol=4)
    axes[-1].set_xlabel(f"arc length s along the boundary {LENGTH}")
    axes[-1].set_xlim(0, total)
    fig.suptitle(f"{m.title.strip() or 'planebem'}\ngradient along the boundary, {m.nelem} elements",
                 fontsize=10)
    fig.tight_layout(rect=(0, 0, 1, 0.95))
    unconverged_mark(fig, rep)
    fig.savefig(path, dpi=110)
    plt.close(fig)


# The line of output.dat's parameter echo that a run writing the gradients has (igrad 1).
GRADIENT_ECHO = "Gradients written (igrad)"


def wrote_gradients(output_dat):
    """Whether the run of output.dat wrote the gradient files: its parameter echo says so. A run
    with igrad 0 leaves the gradient files of an earlier run in the folder; they are not its own."""
    if not os.path.exists(output_dat):
        return False
    with open(output_dat, errors="replace") as fh:
        for k, line in enumerate(fh):
            if GRADIENT_ECHO in line:
                return True
            if k > 40 or "Number of tree levels" in line:  # the echo is over
                return False
    return False


def read_gradients(f, m):
    """(field gradient (nf, 2), boundary gradient (nelem, 2)) from grad_domain.plt and
    grad_boundary.plt, or None when the run did not write them (igrad 0: files left there by an
    earlier run are not read)."""
    have = [os.path.exists(f[k]) for k in ("grad_domain.plt", "grad_boundary.plt")]
    if not any(have) or not wrote_gradients(f["output.dat"]):
        return None
    if not all(have):
        missing = "grad_boundary.plt" if have[0] else "grad_domain.plt"
        raise ToolError(f"{f[missing]}: no such file, while the run's other gradient file is there")
    gd = files.read_columns(f["grad_domain.plt"], 4) if len(m.xyf) else np.zeros((0, 4))
    if len(gd) != len(m.xyf):
        raise ToolError(f"{f['grad_domain.plt']}: {len(gd)} lines for {len(m.xyf)} field points")
    if len(gd) and np.max(np.abs(gd[:, :2] - m.xyf)) > 1e-6 * (1 + np.max(np.abs(m.xyf))):
        raise ToolError(f"{f['grad_domain.plt']}: its x and y columns differ from the field points of input.dat")
    gb = files.read_columns(f["grad_boundary.plt"], 3)
    if len(gb) != m.nelem:
        raise ToolError(f"{f['grad_boundary.plt']}: {len(gb)} lines for {m.nelem} elements")
    return gd[:, 2:4], gb[:, 1:3]


def profiles(m, phif, probes, exact_f):
    """Per probe line: (k, s, x, y, u, exact or None), s the distance from the line's start."""
    out = []
    for k, (first, count, (x0, y0, _, _)) in enumerate(probes, start=1):
        sel = slice(first, first + count)
        p = m.xyf[sel]
        s = np.hypot(p[:, 0] - x0, p[:, 1] - y0)
        out.append((k, s, p[:, 0], p[:, 1], phif[sel], None if exact_f is None else exact_f[sel]))
    return out


def plot_profile(plt, m, lines, rep, path):
    fig, ax = plt.subplots(figsize=(8, 4.8))
    for k, s, _, _, u, ex in lines:
        # The curve is broken where points were left out (a hole, the outside, the margin).
        gaps = np.diff(s)
        cut = np.nonzero(gaps > 1.5 * np.min(gaps))[0] + 1 if len(s) > 2 else np.zeros(0, int)
        sb, ub = np.insert(s, cut, np.nan), np.insert(u, cut, np.nan)
        ax.plot(sb, ub, "o-", ms=2.5, lw=1, label=f"line {k}")
        if ex is not None:
            ax.plot(sb, np.insert(ex, cut, np.nan), "-", color="k", lw=0.8, label=f"line {k} exact")
    ax.set_xlabel(f"distance along the probe line {LENGTH}")
    ax.set_ylabel("potential u")
    ax.set_title(f"{m.title.strip() or 'planebem'}\npotential along {len(lines)} probe line"
                 f"{'s' * (len(lines) != 1)}", fontsize=10)
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    unconverged_mark(fig, rep)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def write_profile_csv(path, lines):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        has_exact = any(ex is not None for *_, ex in lines)
        w.writerow(["line", "s", "x", "y", "potential"] + (["exact"] if has_exact else []))
        for k, s, x, y, u, ex in lines:
            for i in range(len(s)):
                w.writerow([k, repr(float(s[i])), repr(float(x[i])), repr(float(y[i])), repr(float(u[i]))]
                           + ([repr(float(ex[i]))] if ex is not None else []))


def group_table(m, sol, groups):
    """Per group in order of first appearance: (name, elements, length, mean potential,
    total flux), the mean and the total taken as sums over the elements weighted by length
    (exact for values constant on each element)."""
    a, b = m.ends()
    length = np.hypot(*(b - a).T)
    u, q = boundary_values(m, sol)
    names, gi = groups
    n = np.bincount(gi, minlength=len(names))
    L = np.bincount(gi, weights=length, minlength=len(names))
    U = np.bincount(gi, weights=u * length, minlength=len(names))
    Q = np.bincount(gi, weights=q * length, minlength=len(names))
    return [(g, int(n[k]), float(L[k]), float(U[k] / L[k]), float(Q[k])) for k, g in enumerate(names)]


def write_boundary_csv(path, m, sol, groups):
    chains = chains_of_model(m)
    s, _, _ = arc_lengths(m, chains)
    a, b = m.ends()
    xym = 0.5 * (a + b)
    u, q = boundary_values(m, sol)
    order = np.array([e for c in chains for e in c], dtype=int)
    rows = ["element,group,arc_length,x,y,potential,flux"]
    quote = (lambda g: '"' + g.replace('"', '""') + '"' if any(ch in g for ch in ',"\n') else g)
    names, code = groups
    quoted = [quote(str(g)) for g in names]
    ut, qt = _vtk_reals(u), _vtk_reals(q)
    cols = [_vtk_reals(v[order]) for v in (s, xym[:, 0], xym[:, 1])]
    at = order.tolist()
    cols += [[ut[e] for e in at], [qt[e] for e in at]]
    rows += [f"{e},{quoted[g]},{c0},{c1},{c2},{c3},{c4}"
             for e, g, c0, c1, c2, c3, c4 in zip((order + 1).tolist(), code[order].tolist(), *cols)]
    with open(path, "w") as f:
        f.write("\n".join(rows) + "\n")
    return ut, qt


def group_peaks(gb, groups):
    """The largest |grad u| over the elements of every group (from the boundary gradient)."""
    names, gi = groups
    mag = np.hypot(gb[:, 0], gb[:, 1])
    peak = np.zeros(len(names))
    np.maximum.at(peak, gi, mag)
    return [float(v) for v in peak]


def write_group_table(path, table, peaks=None):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["group", "elements", "length", "mean_potential", "total_flux"]
                   + ([] if peaks is None else ["max_gradient"]))
        for k, (g, n, L, U, Q) in enumerate(table):
            w.writerow([g, n, repr(L), repr(U), repr(Q)] + ([] if peaks is None else [repr(peaks[k])]))


def format_group_table(table):
    width = max([5] + [len(str(g)) for g, *_ in table])
    lines = [f"{'group':<{width}}  {'elements':>8}  {'length':>12}  {'mean potential':>14}  "
             f"{'total flux':>12}"]
    lines += [f"{str(g):<{width}}  {n:>8}  {L:>12.6g}  {U:>14.6g}  {Q:>12.6g}" for g, n, L, U, Q in table]
    total = sum(Q for *_, Q in table)
    lines.append(f"{'all':<{width}}  {sum(n for _, n, *_ in table):>8}  "
                 f"{sum(L for _, _, L, _, _ in table):>12.6g}  {'':>14}  {total:>12.6g}")
    return "\n".join(lines)


def plot_convergence(plt, rep, nelem, path):
    from matplotlib.ticker import MaxNLocator
    it = np.array([h[0] for h in rep.history])
    est = np.array([h[1] for h in rep.history])
    fig, ax = plt.subplots(figsize=(7.5, 4.8))
    positive = est > 0
    ax.semilogy(it[positive], est[positive], "o-", ms=3, lw=1, label="natural error estimate ||r|| / ||b||")
    if np.isfinite(rep.tol) and rep.tol > 0:
        ax.axhline(rep.tol, color="tab:red", ls="--", lw=1, label=f"tolerance {rep.tol:.3g}")
    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax.set_xlabel("GMRES iteration")
    ax.set_ylabel("relative residual (no unit)")
    status = "converged" if rep.status == 0 else f"error indicator {rep.status}"
    ax.set_title(f"GMRES convergence, {nelem} unknowns, {status}", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    unconverged_mark(fig, rep)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def _vtk_reals(values):
    return list(map(repr, np.asarray(values, dtype=float).tolist()))


def _vtk_vectors(name, g):
    return [f"VECTORS {name} double"] + [f"{x} {y} 0.0" for x, y in zip(_vtk_reals(g[:, 0]), _vtk_reals(g[:, 1]))]


def write_vtk_boundary(path, m, sol, texts=None, grad=None):
    """`texts`: the potential and flux already written as text (boundary.csv's), reused; `grad`
    (nelem, 2): the gradient at the midpoints, as the cell vector `gradient`."""
    u, q = boundary_values(m, sol)
    lines = ["# vtk DataFile Version 3.0", (m.title.strip() or "planebem")[:250].replace("\n", " ") + " (boundary)",
             "ASCII", "DATASET POLYDATA", f"POINTS {len(m.xyn)} double"]
    lines += [f"{x} {y} 0.0" for x, y in zip(_vtk_reals(m.xyn[:, 0]), _vtk_reals(m.xyn[:, 1]))]
    lines.append(f"LINES {m.nelem} {3 * m.nelem}")
    lines += [f"2 {a - 1} {b - 1}" for a, b in m.lnod.tolist()]
    lines.append(f"CELL_DATA {m.nelem}")
    for k, (name, vals) in enumerate((("potential", u), ("flux", q))):
        lines += [f"SCALARS {name} double 1", "LOOKUP_TABLE default"]
        lines += texts[k] if texts is not None else _vtk_reals(vals)
    lines += ["SCALARS bc_type int 1", "LOOKUP_TABLE default"] + list(map(str, m.bctype.astype(int).tolist()))
    if grad is not None:
        lines += _vtk_vectors("gradient", grad)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_vtk_field(path, m, phif, grad=None):
    n = len(m.xyf)
    lines = ["# vtk DataFile Version 3.0", (m.title.strip() or "planebem")[:250] + " (field points)",
             "ASCII", "DATASET POLYDATA", f"POINTS {n} double"]
    lines += [f"{x} {y} 0.0" for x, y in zip(_vtk_reals(m.xyf[:, 0]), _vtk_reals(m.xyf[:, 1]))]
    lines.append(f"VERTICES {n} {2 * n}")
    lines += [f"1 {j}" for j in range(n)]
    lines += [f"POINT_DATA {n}", "SCALARS potential double 1", "LOOKUP_TABLE default"]
    lines += _vtk_reals(phif)
    if grad is not None:
        lines += _vtk_vectors("gradient", grad)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def import_planebem():
    """The Python module planebem: from the Python path, else from the checkout's build folder
    (PLANEBEM_BUILD_DIR, default build/, the one tools/setup.sh builds)."""
    try:
        import planebem
        return planebem
    except ImportError:
        pass
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
    build = os.environ.get("PLANEBEM_BUILD_DIR", os.path.join(root, "build"))
    sys.path.insert(0, os.path.join(build, "python"))
    try:
        import planebem
        return planebem
    except ImportError as exc:
        sys.path.pop(0)
        raise ToolError(f"--solve needs the Python module planebem, which cannot be imported ({exc}); build it "
                        f"(bash tools/setup.sh build) or put its folder on PYTHONPATH (BUILD/python)")


def model_of_case(case):
    """The tools' Model of a planebem.Case (node numbers from 1, as in input.dat)."""
    return files.Model(case.title.rstrip(), np.array(case.nodes), np.array(case.elements) + 1, np.array(case.kind),
                       np.array(case.value), np.array(case.field_points))


def solution_of(case, result):
    """(Model, every element's solved value, field potentials, Report) of a solve: the same as a
    finished run's files give, with the values in full precision."""
    sol = np.where(np.asarray(case.kind) == 1, result.flux, result.potential)
    return model_of_case(case), sol, np.array(result.field), files.read_report(result.report.split("\n"))


def gradients_of(result):
    """(field gradient (nf, 2), boundary gradient (nelem, 2)) of a solve with igrad 1, as
    read_gradients gives them from the files, or None when the solve has none (igrad 0)."""
    gb = np.array(result.grad_boundary)
    if not len(gb):
        return None
    return np.array(result.grad_field).reshape(-1, 2), gb


def solve_folder(rundir):
    """Solves RUNDIR's input.dat and input.fmm through the module; what solution_of gives, and
    gradients_of's gradients."""
    planebem = import_planebem()
    f = files.run_files(rundir)
    for k in ("input.dat", "input.fmm"):
        if not os.path.exists(f[k]):
            raise ToolError(f"{f[k]}: no such file")
    try:
        case = planebem.read_case(rundir)
        result = planebem.solve(case, planebem.read_settings(rundir))
    except planebem.Error as exc:
        raise ToolError(str(exc).strip())
    print(f"solved {case.element_count} elements and {case.field_count} field points of {rundir} in "
          f"{result.iterations} GMRES iterations")
    if result.status == planebem.FAILED:
        last = [line for line in result.report.split("\n") if line.strip() and "Total CPU time" not in line][-1]
        print(f"planebem-plot: warning: the solve failed: {last.strip()}", file=sys.stderr)
    return (*solution_of(case, result), gradients_of(result))


def finished_run(f, rundir):
    """(Model, every element's solved value, field potentials, Report or None) of a finished
    run's files."""
    for k in ("input.dat", "phi_boundary.plt"):
        if not os.path.exists(f[k]):
            raise ToolError(f"{f[k]}: no such file; run planebem in {rundir} first (or give --solve)")
    m = files.read_input_dat(f["input.dat"])
    pb = files.read_columns(f["phi_boundary.plt"], 2)
    if len(pb) != m.nelem:
        raise ToolError(f"{f['phi_boundary.plt']}: {len(pb)} lines for {m.nelem} elements")
    phif = np.zeros(0)
    if len(m.xyf):
        pd = files.read_columns(f["phi_domain.plt"], 2) if os.path.exists(f["phi_domain.plt"]) else np.zeros((0, 2))
        if len(pd) != len(m.xyf):
            raise ToolError(f"{f['phi_domain.plt']}: {len(pd)} lines for {len(m.xyf)} field points")
        if np.max(np.abs(pd[:, 0] - m.xyf[:, 0])) > 1e-6 * (1 + np.max(np.abs(m.xyf[:, 0]))):
            raise ToolError(f"{f['phi_domain.plt']}: its x column differs from the field points of input.dat")
        phif = pd[:, 1]
    rep = files.read_output_dat(f["output.dat"]) if os.path.exists(f["output.dat"]) else None
    return m, pb[:, 1], phif, rep


def draw(m, sol, phif, rep, out, rundir=None, exact_path=None, grad=None):
    """Every picture and file of planebem-plot for a solution (solution_of's or finished_run's)
    in `out`; groups.dat, probes.dat and exact.dat are taken from `rundir` when they are there.
    `grad`, (field gradient (nf, 2), boundary gradient (nelem, 2)) as read_gradients gives it
    (None: no gradients), adds flux.png, boundary_gradient.png, the VTK vectors and groups.csv's
    max_gradient. Returns the names of the files written."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    f = files.run_files(rundir or out)
    os.makedirs(out, exist_ok=True)
    exact = exact_f = None
    exact_path = exact_path or (f["exact.dat"] if os.path.exists(f["exact.dat"]) else None)
    if exact_path:
        _, ex, xye, phie = files.read_exact(exact_path)
        if len(ex) != m.nelem:
            raise ToolError(f"{exact_path}: {len(ex)} element values for {m.nelem} elements")
        exact = ex
        if len(phie) == len(m.xyf):
            exact_f = phie
    if rep is not None and rep.status not in (None, 0):
        print(f"planebem-plot: warning: the run did not converge (GMRES error indicator "
              f"{rep.status}); every picture is marked so", file=sys.stderr)
    chains = chains_of_model(m)
    groups = element_groups(m, chains, f["groups.dat"])
    written = []
    plot_boundary(plt, m, sol, exact, groups, rep, os.path.join(out, "boundary.png"))
    texts = write_boundary_csv(os.path.join(out, "boundary.csv"), m, sol, groups)
    write_vtk_boundary(os.path.join(out, "boundary.vtk"), m, sol, texts, None if grad is None else grad[1])
    table = group_table(m, sol, groups)
    write_group_table(os.path.join(out, "groups.csv"), table, None if grad is None else group_peaks(grad[1], groups))
    written += ["boundary.png", "boundary.vtk", "boundary.csv", "groups.csv"]
    if grad is not None:
        plot_boundary_gradient(plt, m, grad[1], groups, rep, os.path.join(out, "boundary_gradient.png"))
        written.append("boundary_gradient.png")
    if len(m.xyf):
        plot_domain(plt, m, phif, sol, rep, os.path.join(out, "domain.png"))
        write_vtk_field(os.path.join(out, "field.vtk"), m, phif, None if grad is None else grad[0])
        written += ["domain.png", "field.vtk"]
        if grad is not None:
            plot_domain(plt, m, phif, sol, rep, os.path.join(out, "flux.png"), grad)
            written.append("flux.png")
        if os.path.exists(f["probes.dat"]):
            lines = profiles(m, phif, files.read_probes(f["probes.dat"], len(m.xyf)), exact_f)
            if lines:
                plot_profile(plt, m, lines, rep, os.path.join(out, "profile.png"))
                write_profile_csv(os.path.join(out, "profile.csv"), lines)
                written += ["profile.png", "profile.csv"]
    if rep is not None and rep.history:
        plot_convergence(plt, rep, m.nelem, os.path.join(out, "convergence.png"))
        written.append("convergence.png")
    print(format_group_table(table))
    if exact is not None:
        line = f"against {exact_path}: largest error of the solved boundary values {np.max(np.abs(sol - exact)):.3g}"
        if exact_f is not None and len(m.xyf):
            line += f", of the field potentials {np.max(np.abs(phif - exact_f)):.3g}"
        print(line)
    return written


def run(args):
    out = args.output or args.rundir
    grad = None
    if args.solve:
        m, sol, phif, rep, grad = solve_folder(args.rundir)
    else:
        f = files.run_files(args.rundir)
        m, sol, phif, rep = finished_run(f, args.rundir)
        grad = read_gradients(f, m)
    written = draw(m, sol, phif, rep, out, args.rundir, args.exact, grad)
    print(f"wrote {', '.join(written)} in {out}")


def main(argv=None):
    p = argparse.ArgumentParser(prog="planebem-plot", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("rundir", nargs="?", default=".", help="directory of the finished run (default: .)")
    p.add_argument("-o", "--output", help="directory for the pictures and VTK files (default: RUNDIR)")
    p.add_argument("--exact", help="exact-solution file (default: RUNDIR/exact.dat when present)")
    p.add_argument("--solve", action="store_true",
                   help="solve RUNDIR's input.dat and input.fmm through the Python module planebem and plot "
                        "that solution: no run of the program, no result files read or written")
    args = p.parse_args(argv)
    try:
        run(args)
    except ToolError as exc:
        print(f"planebem-plot: error: {exc}", file=sys.stderr)
        return 1
    except OSError as exc:
        print(f"planebem-plot: error: {exc.filename}: {exc.strerror}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("planebem-plot: interrupted", file=sys.stderr)
        return 130
    return 0
