"""planebem-mesh: writes input.dat and input.fmm for planebem, from a shape or a Gmsh mesh.

  planebem-mesh shapes SHAPE -n N [geometry] (--function NAME [--bc RULE] | --value PART=TYPE:V ...)
  planebem-mesh gmsh MESH.msh --bc-file FILE [--exact EXPR]

Both write, in the output directory (-o, default the current one), input.dat, input.fmm,
groups.dat (the group of every element), probes.dat when a --field line is given, and exact.dat
with the exact solution when the boundary values come from a named harmonic function or --exact.
"""

import argparse
import math
import os
import sys

import numpy as np

from . import ToolError
from . import files, fmmparams, geometry, gmshio, harmonic, shapes

BC_RULES = ("mixed", "potential", "flux", "alternate", "outer-potential", "outer-flux")


def potential_mask(rule, where, xym, vnorm, chain_of, xyn):
    """True for the elements whose potential is prescribed (type 1), by rule or expression."""
    n = len(xym)
    if where:
        code = harmonic.compile_expression(where, "--potential-where")
        return np.array([bool(harmonic.evaluate(code, where, "--potential-where", float(x), float(y),
                                                 float(a), float(b)))
                         for (x, y), (a, b) in zip(xym, vnorm)])
    if rule == "potential":
        return np.ones(n, bool)
    if rule == "flux":
        return np.zeros(n, bool)
    if rule == "alternate":
        return np.arange(n) % 2 == 0
    if rule == "outer-potential":
        return chain_of == 0
    if rule == "outer-flux":
        return chain_of != 0
    ymid = 0.5 * (float(np.min(xyn[:, 1])) + float(np.max(xyn[:, 1])))
    return xym[:, 1] >= ymid


def log_capacity(chain, most=600):
    """Logarithmic capacity of a closed chain, from the equilibrium density with constant
    elements: sum_j s_j int_j ln(1/|x_i - y|) ds = gamma at every midpoint, sum_j s_j L_j = 1,
    capacity = exp(-gamma). Long chains are coarsened to at most `most` elements first."""
    step = max(1, int(math.ceil(len(chain) / most)))
    c = chain[::step]
    a, b = c, np.roll(c, -1, axis=0)
    xym, vnorm, length = geometry.midpoints_normals(a, b)
    nx, ny = vnorm[:, 0][None, :], vnorm[:, 1][None, :]
    a1 = a[:, 0][None, :] - xym[:, 0][:, None]
    b1 = a[:, 1][None, :] - xym[:, 1][:, None]
    a2 = b[:, 0][None, :] - xym[:, 0][:, None]
    b2 = b[:, 1][None, :] - xym[:, 1][:, None]
    h = np.abs(nx * a1 + ny * b1)
    s1 = nx * b1 - ny * a1
    s2 = nx * b2 - ny * a2
    r1, r2 = np.hypot(a1, b1), np.hypot(a2, b2)
    theta = np.arctan2(s2, h) - np.arctan2(s1, h)
    g = s1 * np.log(r1) + length[None, :] - s2 * np.log(r2) - h * theta
    n = len(c)
    A = np.zeros((n + 1, n + 1))
    A[:n, :n] = g
    A[:n, n] = -1.0
    A[n, :n] = length
    rhs = np.zeros(n + 1)
    rhs[n] = 1.0
    gamma = np.linalg.solve(A, rhs)[n]
    return math.exp(-gamma)


def warn(msg):
    print(f"planebem-mesh: warning: {msg}", file=sys.stderr)


def note(msg):
    print(f"planebem-mesh: note: {msg}", file=sys.stderr)


def check_problem(m, chains):
    """Warnings about problems the program cannot solve well, with what to do about them, and a
    note where the program changes how it solves."""
    outer = m.chain == 0
    if np.all(m.bctype[outer] == 1):
        cap = log_capacity(chains[0])
        if 0.9 < cap < 1.1:
            note(f"the potential is prescribed on the whole outer boundary and its logarithmic "
                 f"capacity is {cap:.4g}, close to 1 (the degenerate scale): planebem solves with "
                 f"ln(r/8) in place of ln r there, and says so")
    if np.all(m.bctype == 2):
        warn("only fluxes are prescribed: the potential is fixed only up to a constant")


def parse_line(choice):
    """x0, y0, x1, y1 and n of "line:x0,y0,x1,y1,n"."""
    try:
        v = choice.split(":", 1)[1].split(",")
        if len(v) != 5:
            raise ValueError
        x0, y0, x1, y1 = (float(t) for t in v[:4])
        n = int(v[4])
        if n < 2:
            raise ValueError
    except ValueError:
        raise ToolError(f"--field {choice}: expected line:x0,y0,x1,y1,n with n >= 2") from None
    return (x0, y0, x1, y1), n


def field_points(choice, chains, margin):
    """Field points from "grid:NX", "grid:NXxNY", "line:x0,y0,x1,y1,n", "file:PATH" or "none"."""
    if choice in ("none", "", "0"):
        return np.zeros((0, 2))
    kind, _, rest = choice.partition(":")
    if kind == "grid":
        try:
            dims = [int(v) for v in rest.lower().split("x")]
        except ValueError:
            raise ToolError(f"--field {choice}: expected grid:NX or grid:NXxNY") from None
        if len(dims) == 1:
            allxy = np.concatenate(chains)
            ext = allxy.max(axis=0) - allxy.min(axis=0)
            dims = [dims[0], max(1, int(round(dims[0] * ext[1] / ext[0])))]
        if len(dims) != 2 or min(dims) < 1:
            raise ToolError(f"--field {choice}: expected grid:NX or grid:NXxNY with positive counts")
        return geometry.grid_points(chains, dims[0], dims[1], margin)
    if kind == "line":
        (x0, y0, x1, y1), n = parse_line(choice)
        t = np.linspace(0.0, 1.0, n)
        p = np.column_stack([x0 + t * (x1 - x0), y0 + t * (y1 - y0)])
        p = geometry.clip_to_domain(p, chains, margin)
        if len(p) == 0:
            warn(f"--field {choice}: no point of the line lies in the domain at least "
                 f"{margin!r} from the boundary")
        return p
    if kind == "file":
        pts = []
        with open(rest) as f:
            for lineno, line in enumerate(f, 1):
                toks = line.replace(",", " ").split()
                if not toks or toks[0].startswith("#"):
                    continue
                try:
                    vals = [float(t) for t in toks]
                except ValueError:
                    raise ToolError(f"{rest}: line {lineno}: expected 'x y' or 'i x y'") from None
                if len(vals) not in (2, 3):
                    raise ToolError(f"{rest}: line {lineno}: expected 'x y' or 'i x y'")
                pts.append(vals[-2:])
        p = np.array(pts, dtype=float).reshape(-1, 2)
        out = ~geometry.inside(p, chains)
        if np.any(out):
            k = int(np.argmax(out))
            warn(f"{int(np.count_nonzero(out))} field points lie outside the domain, "
                 f"the first is number {k + 1} at ({p[k, 0]!r}, {p[k, 1]!r}); kept")
        return p
    raise ToolError(f"--field {choice}: expected grid:NX, grid:NXxNY, line:x0,y0,x1,y1,n, "
                    "file:PATH or none")


def all_field_points(choices, chains, margin):
    """The field points of every --field, in order, and the probe lines among them as
    (first index, count, (x0, y0, x1, y1))."""
    parts, probes, at = [], [], 0
    for choice in choices or ["grid:20"]:
        p = field_points(choice, chains, margin)
        if choice.startswith("line:"):
            probes.append((at, len(p), parse_line(choice)[0]))
        parts.append(p)
        at += len(p)
    return np.concatenate(parts) if parts else np.zeros((0, 2)), probes


def write_run(args, m, chains, exact=None):
    """Writes input.dat and input.fmm (and exact.dat when `exact` is a harmonic function)."""
    os.makedirs(args.output, exist_ok=True)
    a, b = m.ends()
    xym, vnorm, length = geometry.midpoints_normals(a, b)
    if np.any(length == 0):
        e = int(np.argmin(length))
        raise ToolError(f"element {e + 1} has zero length")
    margin = args.field_margin if args.field_margin is not None else float(np.max(length))
    m.xyf, probes = all_field_points(args.field, chains, margin)
    check_problem(m, chains)
    files.write_input_dat(os.path.join(args.output, "input.dat"), m)
    # The tree is replayed on the midpoints the program forms, in its frame.
    p, counts = fmmparams.choose(fmmparams.program_midpoints(a, b, m.xyf), args.maxl, args.levmx, args.nexp,
                                 args.nloc, args.tol,
                                 args.nkrylov, args.prec)
    p.igrad = 1 if args.gradients else 0
    files.write_input_fmm(os.path.join(args.output, "input.fmm"), p)
    # The tools' own files beside input.dat; stale ones of an earlier run would mislead the plots.
    files.write_groups(os.path.join(args.output, "groups.dat"), m.group)
    for name, wanted in (("probes.dat", bool(probes)), ("exact.dat", exact is not None)):
        if not wanted and os.path.exists(os.path.join(args.output, name)):
            os.remove(os.path.join(args.output, name))
    if probes:
        files.write_probes(os.path.join(args.output, "probes.dat"), probes)
    rec3 = "" if p.iprec is None else f"; iprec {p.iprec}, peps {p.peps!r}"
    rec3 += "; igrad 1" if p.igrad else ""
    msg = (f"wrote {args.output}/input.dat ({m.nelem} elements, {len(m.xyf)} field points), "
           f"groups.dat{', probes.dat' if probes else ''} and "
           f"input.fmm (maxl {p.maxl}, levmx {p.levmx}, nexp {p.nexp}, nloc {p.nloc}, tol {p.tol!r}, "
           f"nkrylov {p.nkrylov}{rec3}; tree: {counts.nlev} levels, {counts.nleaf} leaves, "
           f"{counts.ncell} cells)")
    if exact is not None:
        unknown = np.where(m.bctype == 1, exact.normal_derivative(xym, vnorm), exact.value(xym))
        phif = exact.value(m.xyf) if len(m.xyf) else np.zeros(0)
        files.write_exact(os.path.join(args.output, "exact.dat"), exact.label, unknown, m.xyf, phif)
        msg += " and exact.dat"
    print(msg)


def cmd_shapes(args):
    chains, names = shapes.build(args)
    title = args.title or f"planebem {args.shape}, {args.n} elements"
    m = files.model_from_chains(title, chains, names)
    a, b = m.ends()
    xym, vnorm, _ = geometry.midpoints_normals(a, b)
    if args.function and args.value:
        raise ToolError("give either --function or --value, not both")
    if args.function:
        fn = harmonic.named(args.function, args.source)
        if fn.source is not None:
            s = np.array([fn.source])
            ends_a, ends_b = geometry.segments(chains)
            if geometry.inside(s, chains)[0] or geometry.distance(s, ends_a, ends_b)[0] == 0:
                raise ToolError(f"the source point ({fn.source[0]!r}, {fn.source[1]!r}) of ln r is "
                                "inside the domain or on its boundary; move it with --source")
        pot = potential_mask(args.bc, args.potential_where, xym, vnorm, m.chain, m.xyn)
        m.bctype = np.where(pot, 1, 2)
        m.bcvalue = np.where(pot, fn.value(xym), fn.normal_derivative(xym, vnorm))
        if not m.title.endswith(fn.label):
            m.title = (m.title + ", " + fn.label)[:80]
        write_run(args, m, chains, exact=fn)
        return
    if not args.value:
        raise ToolError("give the boundary values: --function NAME or --value PART=TYPE:VALUE")
    table = {}
    for item in args.value:
        part, _, rest = item.partition("=")
        kind, _, val = rest.partition(":")
        if kind not in ("potential", "flux") or not val:
            raise ToolError(f"--value {item}: expected PART=potential:VALUE or PART=flux:VALUE")
        try:
            table[part] = (1 if kind == "potential" else 2, float(val))
        except ValueError:
            raise ToolError(f"--value {item}: '{val}' is not a number") from None
    known = set(names) | {"all", "hole"}
    for part in table:
        if part not in known:
            raise ToolError(f"--value: no part '{part}' on a {args.shape} (parts: {', '.join(names)}, all)")
    types, values = [], []
    for g in m.group:
        entry = table.get(g) or (table.get("hole") if g.startswith("hole") or g == "inner" else None) \
            or table.get("all")
        if entry is None:
            raise ToolError(f"--value: no boundary value for the part '{g}'")
        types.append(entry[0])
        values.append(entry[1])
    m.bctype, m.bcvalue = np.array(types), np.array(values)
    write_run(args, m, chains)


def cmd_gmsh(args):
    m, chains = gmshio.import_mesh(args.mesh, args.bc_file, args.title)
    exact = None
    if args.exact:
        allxy = np.concatenate(chains)
        scale = float(np.max(np.ptp(allxy, axis=0)))
        exact = harmonic.Expression(args.exact, "--exact", scale)
    write_run(args, m, chains, exact=exact)


def add_common(p):
    p.add_argument("-o", "--output", default=".", help="directory for the files (default: .)")
    p.add_argument("--title", help="title line of input.dat (80 characters at most)")
    p.add_argument("--field", action="append",
                   help="interior field points: grid:NX, grid:NXxNY (clipped to the domain), "
                        "line:x0,y0,x1,y1,n (n points along a segment, clipped to the domain), "
                        "file:PATH (lines 'x y'), or none; repeatable (default grid:20)")
    p.add_argument("--field-margin", type=float,
                   help="smallest distance of grid points from the boundary "
                        "(default: the longest element's length)")
    g = p.add_argument_group("input.fmm (chosen for N when not given)")
    g.add_argument("--maxl", type=int)
    g.add_argument("--levmx", type=int)
    g.add_argument("--nexp", type=int)
    g.add_argument("--nloc", type=int)
    g.add_argument("--tol", type=float)
    g.add_argument("--nkrylov", type=int)
    g.add_argument("--prec", choices=("leaf", "hier", "auto"), default="auto",
                   help="preconditioner, record 3 of input.fmm: leaf (no record 3), hier "
                        f"('1 peps', peps the program's default for tol; tol 1e-10 and "
                        f"nexp = nloc = 25 unless given), auto (hier from "
                        f"{fmmparams.HIERARCHICAL_FROM} elements on; the default)")
    g.add_argument("--gradients", action="store_true",
                   help="ask for the gradient files grad_domain.plt and grad_boundary.plt "
                        "(igrad 1, record 3's third value)")


def parser():
    top = argparse.ArgumentParser(prog="planebem-mesh", description=__doc__,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = top.add_subparsers(dest="command", required=True)
    s = sub.add_parser("shapes", help="circle, ellipse, rectangle, square, annulus or polygon")
    s.add_argument("shape", choices=("circle", "ellipse", "rectangle", "square", "annulus", "polygon"))
    s.add_argument("-n", type=int, required=True, help="number of elements in all")
    s.add_argument("--centre", type=float, nargs=2, default=(0.0, 0.0), metavar=("X", "Y"))
    s.add_argument("--radius", type=float, default=1.0, help="circle or annulus outer radius")
    s.add_argument("--inner-radius", type=float, default=0.5, help="annulus inner radius")
    s.add_argument("--n-inner", type=int, help="annulus: elements on the inner circle")
    s.add_argument("--semi-axes", type=float, nargs=2, default=(2.0, 1.0), metavar=("A", "B"))
    s.add_argument("--size", type=float, nargs=2, default=(2.0, 1.0), metavar=("W", "H"),
                   help="rectangle width and height")
    s.add_argument("--side", type=float, default=1.0, help="square side")
    s.add_argument("--outer", help="polygon vertices \"x,y x,y ...\"")
    s.add_argument("--hole", action="append", help="a hole's vertices \"x,y x,y ...\" (repeatable)")
    s.add_argument("--function", help="harmonic function of the boundary values: "
                                      "x, y, xy, x2-y2, lnr, expcos")
    s.add_argument("--source", type=float, nargs=2, default=(0.0, 0.0), metavar=("X", "Y"),
                   help="centre of ln r (outside the domain)")
    s.add_argument("--bc", choices=BC_RULES, default="mixed",
                   help="where the potential is prescribed (flux elsewhere): mixed = the upper "
                        "half (y >= middle of the nodes' y range), potential, flux, alternate, "
                        "outer-potential, outer-flux (default mixed)")
    s.add_argument("--potential-where", help="expression in x, y, nx, ny of the midpoint: true "
                                             "where the potential is prescribed")
    s.add_argument("--value", action="append",
                   help="constant value of a part: PART=potential:V or PART=flux:V, PART one of "
                        "outer, inner, hole, holeK, all (repeatable)")
    add_common(s)
    s.set_defaults(run=cmd_shapes)
    g = sub.add_parser("gmsh", help="import a 2D Gmsh mesh (MSH 2.2 or 4.1, ASCII)")
    g.add_argument("mesh", help="the .msh file")
    g.add_argument("--bc-file", required=True,
                   help="lines 'GROUP potential|flux VALUE', VALUE a constant or an expression in "
                        "x, y, nx, ny")
    g.add_argument("--exact", metavar="EXPR",
                   help="the exact solution u(x, y), an expression in x and y: writes exact.dat")
    add_common(g)
    g.set_defaults(run=cmd_gmsh)
    return top


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        args.run(args)
    except ToolError as exc:
        print(f"planebem-mesh: error: {exc}", file=sys.stderr)
        return 1
    except OSError as exc:
        print(f"planebem-mesh: error: {exc.filename}: {exc.strerror}", file=sys.stderr)
        return 1
    return 0
