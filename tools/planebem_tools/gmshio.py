"""Import of a 2D Gmsh mesh (MSH 2.2 or 4.1, ASCII) whose 2-node line elements form the boundary.

Each line element belongs to a physical group of dimension 1; the boundary-condition file gives
every group a type (potential or flux) and a value. The importer joins the line elements into
closed chains, turns each chain so that the domain lies on its left (outer boundaries
counter-clockwise, holes clockwise), numbers the nodes chain by chain so that every node ends one
element and starts the next, and refuses, naming the group and the node, an open chain, a node
shared by more than two line elements and a line element outside every group. Surface elements
and points are ignored.
"""

import shlex

import numpy as np

from . import ToolError
from . import geometry, harmonic
from .mesh import model_from_chains

LINE2 = 1
IGNORED = {15, 2, 3, 9, 10, 16, 20, 21, 22, 23, 24, 25}   # points and surface elements
HIGHER_LINES = {8, 26, 27, 28}                              # 3-, 4-, 5- and 6-node lines


class Mesh:
    """What the importer takes from a .msh file."""

    def __init__(self):
        self.nodes = {}          # node tag -> (x, y, z)
        self.names = {}          # (dim, physical tag) -> name
        self.lines = []          # (element tag, node a, node b, [physical tags of dimension 1])


def _sections(path):
    with open(path, "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("ascii")
    except UnicodeDecodeError:
        raise ToolError(f"{path}: not an ASCII mesh file (write it with Gmsh's ASCII format)") from None
    sections, name, body = {}, None, []
    for line in text.splitlines():
        s = line.strip()
        if s.startswith("$End"):
            if name is not None:
                sections.setdefault(name, body)
            name, body = None, []
        elif s.startswith("$"):
            name, body = s[1:], []
        elif name is not None:
            body.append(s)
    if "MeshFormat" not in sections:
        raise ToolError(f"{path}: no $MeshFormat section; is it a Gmsh mesh file?")
    return sections


def _names(mesh, body):
    for line in body[1:]:
        if not line:
            continue
        dim, tag, rest = line.split(None, 2)
        mesh.names[(int(dim), int(tag))] = shlex.split(rest)[0] if rest.strip() else tag


def read_msh(path):
    """The nodes, physical names and 2-node line elements of a .msh file."""
    sec = _sections(path)
    fmt = sec["MeshFormat"][0].split()
    version, filetype = fmt[0], fmt[1]
    if filetype != "0":
        raise ToolError(f"{path}: binary mesh file; write it in ASCII (gmsh -2 -format msh41 or msh22)")
    mesh = Mesh()
    if "PhysicalNames" in sec:
        _names(mesh, sec["PhysicalNames"])
    if version.startswith("2"):
        _read_v2(path, sec, mesh)
    elif version.startswith("4"):
        _read_v4(path, sec, mesh)
    else:
        raise ToolError(f"{path}: mesh format {version} is not supported (use 2.2 or 4.1)")
    return mesh


def _ints(line):
    return [int(t) for t in line.split()]


def _read_v2(path, sec, mesh):
    for line in sec.get("Nodes", [])[1:]:
        t = line.split()
        if t:
            mesh.nodes[int(t[0])] = (float(t[1]), float(t[2]), float(t[3]))
    for line in sec.get("Elements", [])[1:]:
        if not line:
            continue
        v = _ints(line)
        tag, etype, ntags = v[0], v[1], v[2]
        tags, nodes = v[3:3 + ntags], v[3 + ntags:]
        if etype == LINE2:
            phys = tags[0] if ntags >= 1 else 0
            mesh.lines.append((tag, nodes[0], nodes[1], [phys] if phys else []))
        elif etype in HIGHER_LINES:
            raise ToolError(f"{path}: element {tag} is a curved line element; mesh with "
                            "first-order elements (Mesh.ElementOrder = 1)")
        elif etype not in IGNORED:
            raise ToolError(f"{path}: element {tag} has Gmsh type {etype}, which the importer does not know")


def _read_v4(path, sec, mesh):
    curve_phys = {}
    ent = sec.get("Entities", [])
    if ent:
        npt, ncurve = _ints(ent[0])[:2]
        for line in ent[1 + npt:1 + npt + ncurve]:
            t = line.split()
            nphys = int(t[7])
            curve_phys[int(t[0])] = [abs(int(x)) for x in t[8:8 + nphys]]
    body = sec.get("Nodes", [])
    if body:
        nblocks = _ints(body[0])[0]
        i = 1
        for _ in range(nblocks):
            _, _, parametric, n = _ints(body[i])
            tags = [int(body[i + 1 + k]) for k in range(n)]
            for k in range(n):
                c = body[i + 1 + n + k].split()
                mesh.nodes[tags[k]] = (float(c[0]), float(c[1]), float(c[2]))
            i += 1 + 2 * n
    body = sec.get("Elements", [])
    if body:
        nblocks = _ints(body[0])[0]
        i = 1
        for _ in range(nblocks):
            dim, etag, etype, n = _ints(body[i])
            rows = body[i + 1:i + 1 + n]
            i += 1 + n
            if etype == LINE2:
                phys = curve_phys.get(etag, [])
                for row in rows:
                    v = _ints(row)
                    mesh.lines.append((v[0], v[1], v[2], list(phys)))
            elif etype in HIGHER_LINES:
                raise ToolError(f"{path}: curve {etag} has curved line elements; mesh with "
                                "first-order elements (Mesh.ElementOrder = 1)")
            elif etype not in IGNORED:
                raise ToolError(f"{path}: entity {dim}/{etag} has elements of Gmsh type {etype}, "
                                "which the importer does not know")


def read_bc_file(path):
    """Lines "GROUP potential|flux VALUE": VALUE is a number or an expression in x, y (the
    element's midpoint), nx, ny (its outward normal) and r = sqrt(x^2 + y^2). '#' starts a
    comment; a group name with blanks is written in quotes."""
    table = {}
    with open(path) as f:
        for lineno, line in enumerate(f, 1):
            s = line.split("#", 1)[0].strip()
            if not s:
                continue
            try:
                toks = shlex.split(s, posix=True)
            except ValueError as exc:
                raise ToolError(f"{path}: line {lineno}: {exc}") from None
            if len(toks) < 3 or toks[1] not in ("potential", "flux"):
                raise ToolError(f"{path}: line {lineno}: expected 'GROUP potential|flux VALUE'")
            name, kind = toks[0], toks[1]
            text = " ".join(toks[2:])
            if name in table:
                raise ToolError(f"{path}: line {lineno}: group '{name}' is given twice")
            what = f"{path}: line {lineno}"
            table[name] = (1 if kind == "potential" else 2, text,
                           harmonic.compile_expression(text, what), what)
    return table


def chains_of(mesh, path):
    """The closed chains of the line elements: lists of node tags, and per chain the group name
    of each element in chain order (element k from node k to node k + 1)."""
    group_of, seen = {}, {}
    for tag, a, b, phys in mesh.lines:
        if not phys:
            raise ToolError(f"{path}: line element {tag} (nodes {a} {b}) is outside every physical group")
        names = sorted({mesh.names.get((1, p), str(p)) for p in phys})
        key = (min(a, b), max(a, b))
        if a == b:
            raise ToolError(f"{path}: line element {tag} in group '{names[0]}' starts and ends at node {a}")
        if key in seen:
            other = seen[key]
            names = sorted(set(names) | set(group_of[other[0]]))
            if len(names) > 1:
                raise ToolError(f"{path}: line element {tag} (nodes {a} {b}) lies in more than one "
                                f"group: {', '.join(names)}")
            raise ToolError(f"{path}: line elements {other[0]} and {tag} of group '{names[0]}' "
                            f"both join nodes {a} and {b}")
        if len(names) > 1:
            raise ToolError(f"{path}: line element {tag} (nodes {a} {b}) lies in more than one group: "
                            f"{', '.join(names)}")
        seen[key] = (tag,)
        group_of[tag] = names
    adj = {}
    for tag, a, b, _ in mesh.lines:
        adj.setdefault(a, []).append((tag, b))
        adj.setdefault(b, []).append((tag, a))
    for node in sorted(adj):
        if len(adj[node]) > 2:
            groups = sorted({group_of[t][0] for t, _ in adj[node]})
            label = "group" if len(groups) == 1 else "groups"
            raise ToolError(f"{path}: node {node} is shared by {len(adj[node])} line elements "
                            f"({label} {', '.join(repr(g) for g in groups)})")
    for node in sorted(adj):
        if len(adj[node]) == 1:
            tag = adj[node][0][0]
            raise ToolError(f"{path}: open chain in group '{group_of[tag][0]}': node {node} ends "
                            f"line element {tag} and starts no other")
    for node in adj:
        if node not in mesh.nodes:
            raise ToolError(f"{path}: node {node} of a line element is not in $Nodes")
    chains, groups, used = [], [], set()
    for start in sorted(adj):
        if start in used:
            continue
        nodes, names = [start], []
        used.add(start)
        prev_tag, node = None, start
        while True:
            (t1, n1), (t2, n2) = adj[node]
            tag, nxt = (t1, n1) if t1 != prev_tag else (t2, n2)
            names.append(group_of[tag][0])
            if nxt == start:
                break
            nodes.append(nxt)
            used.add(nxt)
            prev_tag, node = tag, nxt
        chains.append(nodes)
        groups.append(names)
    return chains, groups


def import_mesh(path, bc_path, title=None):
    """The model of a Gmsh mesh with the boundary conditions of `bc_path`."""
    mesh = read_msh(path)
    if not mesh.lines:
        raise ToolError(f"{path}: no 2-node line elements; the boundary curves need a physical group")
    chains, groups = chains_of(mesh, path)
    for node in {n for c in chains for n in c}:
        z = mesh.nodes[node][2]
        if abs(z) > 1e-12 * max(1.0, max(abs(mesh.nodes[node][0]), abs(mesh.nodes[node][1]))):
            raise ToolError(f"{path}: node {node} lies off the plane z = 0 (z = {z!r})")
    xy = [np.array([mesh.nodes[n][:2] for n in c], dtype=float) for c in chains]
    oriented, flipped = geometry.orient(xy)
    # Reversing the node list [n0 .. n(m-1)] turns old element k (n_k to n_k+1) into new element
    # m-2-k, and the closing element (n(m-1) to n0) stays the closing element.
    names = []
    for g, f in zip(groups, flipped):
        m = len(g)
        names.append([g[m - 2 - j] for j in range(m - 1)] + [g[m - 1]] if f else g)
    depths = geometry.depth(oriented)
    order = sorted(range(len(oriented)), key=lambda k: (depths[k], -abs(geometry.signed_area(oriented[k]))))
    oriented = [oriented[k] for k in order]
    names = [names[k] for k in order]
    table = read_bc_file(bc_path)
    present = {g for c in names for g in c}
    for g in sorted(present):
        if g not in table:
            raise ToolError(f"{bc_path}: no boundary condition for the group '{g}'")
    for g in table:
        if g not in present:
            raise ToolError(f"{bc_path}: the group '{g}' has no line element in {path}")
    m = model_from_chains(title or f"planebem mesh {path}", oriented, ["chain"] * len(oriented))
    m.group = [g for c in names for g in c]
    a, b = m.ends()
    xym, vnorm, _ = geometry.midpoints_normals(a, b)
    types, values = [], []
    for g, (x, y), (nx, ny) in zip(m.group, xym, vnorm):
        kind, text, code, what = table[g]
        types.append(kind)
        values.append(harmonic.evaluate(code, text, what, float(x), float(y), float(nx), float(ny)))
    m.bctype = np.array(types, dtype=int)
    m.bcvalue = np.array(values, dtype=float)
    return m, oriented
