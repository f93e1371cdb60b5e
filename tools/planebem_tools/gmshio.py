"""Import of a 2D Gmsh mesh (MSH 2.2 or 4.1, ASCII) whose 2-node line elements form the boundary.

Each line element belongs to a physical group of dimension 1; the boundary-condition file gives
every group a type (potential or flux) and a value. The importer joins the line elements into
closed chains, turns each chain so that the domain lies on its left (outer boundaries
counter-clockwise, holes clockwise), numbers the nodes chain by chain so that every node ends one
element and starts the next, and refuses, naming the group and the node, an open chain, a node
shared by more than two line elements, a line element outside every group, and chains that
cross, touch or fold back. A malformed file is refused with its section and line number.
Surface elements and points are ignored.
"""

import re
import shlex
import sys

import numpy as np

from . import ToolError
from . import geometry, harmonic
from .files import model_from_chains

LINE2 = 1
IGNORED = {15, 2, 3, 9, 10, 16, 20, 21, 22, 23, 24, 25}   # points and surface elements
HIGHER_LINES = {8, 26, 27, 28}                              # 3-, 4-, 5- and 6-node lines
NODES_PER_TYPE = {15: 1, 1: 2, 2: 3, 3: 4, 9: 6, 10: 9, 16: 8, 20: 9, 21: 10, 22: 12, 23: 15,
                  24: 15, 25: 21, 8: 3, 26: 4, 27: 5, 28: 6}


def warn(msg):
    print(f"planebem-mesh: warning: {msg}", file=sys.stderr)


class Mesh:
    """What the importer takes from a .msh file."""

    def __init__(self):
        self.node_tag = np.zeros(0, dtype=np.int64)   # sorted node tags
        self.node_xyz = np.zeros((0, 3))              # their coordinates
        self.names = {}          # (dim, physical tag) -> name
        self.curve_groups = set()   # physical tags of dimension 1 that the file declares
        self.line_tag = np.zeros(0, dtype=np.int64)   # 2-node line elements, in file order
        self.line_a = np.zeros(0, dtype=np.int64)
        self.line_b = np.zeros(0, dtype=np.int64)
        self.line_phys = []      # per line element, the tuple of its physical tags of dimension 1

    @property
    def nodes(self):
        """node tag -> (x, y, z)"""
        return {int(t): tuple(float(v) for v in c) for t, c in zip(self.node_tag, self.node_xyz)}

    def group_name(self, phys):
        return self.names.get((1, phys), str(phys))


class Section:
    """The lines of one $Name ... $EndName section, with their line numbers, read in order."""

    def __init__(self, path, name, start, end, lines):
        self.path, self.name = path, name
        self.lines = lines           # the file's lines; this section's are start .. end - 2
        self.start, self.end = start, end
        self.pos = 0

    @property
    def rows(self):
        return _Rows(self.lines, self.start, self.end)

    def fail(self, lineno, what):
        raise ToolError(f"{self.path}: line {lineno}: in ${self.name}: {what}")

    def next(self, what):
        """The next non-empty line: (line number, tokens)."""
        while self.pos < len(self.rows):
            lineno, text = self.rows[self.pos]
            self.pos += 1
            toks = text.split()
            if toks:
                return lineno, toks
        self.fail(self.end, f"the section ends before {what}")

    def ints(self, what, count=None, at_least=None):
        lineno, toks = self.next(what)
        if (count is not None and len(toks) != count) or (at_least is not None and len(toks) < at_least):
            want = count if count is not None else f"at least {at_least}"
            self.fail(lineno, f"expected {what} ({want} integers), found '{' '.join(toks)}'")
        try:
            return lineno, [int(t) for t in toks]
        except ValueError:
            self.fail(lineno, f"expected {what} (integers), found '{' '.join(toks)}'")

    def block(self, n, what):
        """The next n lines, as (line numbers, texts); blank lines are skipped."""
        lo = self.start + self.pos
        if self.pos + n <= self.end - self.start - 1:
            texts = self.lines[lo:lo + n]
            if all(map(str.strip, texts)):
                self.pos += n
                return range(lo + 1, lo + n + 1), texts
        lines, toks = [], []
        while len(lines) < n:
            if self.pos >= len(self.rows):
                self.fail(self.end, f"the section ends after {len(lines)} of {n} {what}")
            lineno, text = self.rows[self.pos]
            self.pos += 1
            if text.strip():
                lines.append(lineno)
                toks.append(text)
        return lines, toks

    def numbers(self, lines, texts, ncol, what, kind=float, exact=True):
        """An (n, ncol) array of the lines' first ncol numbers: exactly ncol per line, or at
        least ncol when not `exact`."""
        if exact:
            try:
                counts = np.fromiter(map(len, map(str.split, texts)), dtype=np.int64, count=len(texts))
                if np.all(counts == ncol):
                    arr = np.array(" ".join(texts).split(), dtype=kind if kind is float else np.int64)
                    return arr.reshape(-1, ncol)
            except ValueError:
                pass
        out = np.empty((len(texts), ncol), dtype=float if kind is float else np.int64)
        for k, (lineno, text) in enumerate(zip(lines, texts)):
            toks = text.split()
            try:
                if len(toks) < ncol or (exact and len(toks) != ncol):
                    raise ValueError
                out[k] = [kind(t) for t in toks[:ncol]]
            except ValueError:
                self.fail(lineno, f"expected {what}, found '{text.strip()}'")
        return out

    def done(self):
        while self.pos < len(self.rows):
            lineno, text = self.rows[self.pos]
            self.pos += 1
            if text.strip():
                self.fail(lineno, f"unexpected line '{text.strip()}' after the declared entries")


class _Rows:
    """(line number, text) of the lines of one section, by index."""

    def __init__(self, lines, start, end):
        self.lines, self.start, self.n = lines, start, end - start - 1

    def __len__(self):
        return self.n

    def __getitem__(self, k):
        if not 0 <= k < self.n:
            raise IndexError(k)
        return self.start + k + 1, self.lines[self.start + k]


def _sections(path):
    with open(path, "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("ascii")
    except UnicodeDecodeError:
        raise ToolError(f"{path}: not an ASCII mesh file (write it with Gmsh's ASCII format)") from None
    lines = text.split("\n")
    # Section marks are the lines that start with '$' (after blanks); they are found in the
    # whole text at once and numbered by counting the line ends before them.
    sections, current, at, lineno = {}, None, 0, 1
    for match in re.finditer(r"^[ \t]*\$(\S*)", text, re.M):
        lineno += text.count("\n", at, match.start())
        at = match.start()
        s = match.group(1)
        if s.startswith("End"):
            if current is None or s[3:] != current.name:
                where = f"${current.name}" if current else "no open section"
                raise ToolError(f"{path}: line {lineno}: ${s} does not close a section ({where})")
            current.end = lineno
            sections.setdefault(current.name, current)
            current = None
        else:
            if current is not None:
                raise ToolError(f"{path}: line {lineno}: ${current.name} (line {current.start}) "
                                f"has no $End{current.name} before ${s}")
            current = Section(path, s, lineno, lineno, lines)
    if current is not None:
        last = len(lines) - (1 if lines and lines[-1] == "" else 0)
        raise ToolError(f"{path}: line {last}: ${current.name} (line {current.start}) has no "
                        f"$End{current.name}: the file ends early")
    if "MeshFormat" not in sections:
        raise ToolError(f"{path}: no $MeshFormat section; is it a Gmsh mesh file?")
    return sections


def _names(mesh, sec):
    _, (n,) = sec.ints("the number of physical names", count=1)
    for _ in range(n):
        lineno, toks = sec.next("a physical name")
        text = sec.rows[sec.pos - 1][1]
        try:
            dim, tag = int(toks[0]), int(toks[1])
            rest = text.split(None, 2)[2] if len(toks) > 2 else ""
            name = shlex.split(rest)[0] if rest.strip() else str(tag)
        except (ValueError, IndexError):
            sec.fail(lineno, f"expected 'dimension tag \"name\"', found '{text.strip()}'")
        mesh.names[(dim, tag)] = name
        if dim == 1:
            mesh.curve_groups.add(tag)
    sec.done()


def read_msh(path):
    """The nodes, physical names and 2-node line elements of a .msh file."""
    sec = _sections(path)
    fmt = sec["MeshFormat"]
    lineno, toks = fmt.next("the format line 'version file-type data-size'")
    if len(toks) < 3:
        fmt.fail(lineno, f"expected 'version file-type data-size', found '{' '.join(toks)}'")
    version, filetype = toks[0], toks[1]
    if filetype != "0":
        raise ToolError(f"{path}: binary mesh file; write it in ASCII (gmsh -2 -format msh41 or msh22)")
    mesh = Mesh()
    if "PhysicalNames" in sec:
        _names(mesh, sec["PhysicalNames"])
    for name in ("Nodes", "Elements"):
        if name not in sec:
            raise ToolError(f"{path}: no ${name} section")
    if version in ("2", "2.0", "2.1", "2.2"):
        _read_v2(path, sec, mesh)
    elif version == "4.1":
        _read_v4(path, sec, mesh)
    else:
        raise ToolError(f"{path}: line {lineno}: mesh format {version} is not supported "
                        "(write 2.2 or 4.1: gmsh -format msh22 or msh41)")
    return mesh


def _store_nodes(path, mesh, tags, xyz, linenos, sec):
    """Sorted node tags and coordinates; a tag given twice must have the same coordinates."""
    order = np.argsort(tags, kind="stable")
    tags, xyz, linenos = tags[order], xyz[order], linenos[order]
    again = np.nonzero(tags[1:] == tags[:-1])[0]
    if len(again):
        differs = again[np.any(xyz[again + 1] != xyz[again], axis=1)]
        if len(differs):
            k = int(differs[np.argmin(linenos[differs + 1])])
            c0, c1 = xyz[k], xyz[k + 1]
            sec.fail(int(linenos[k + 1]), f"node {int(tags[k])} is defined again at "
                     f"({c1[0]!r}, {c1[1]!r}), first at ({c0[0]!r}, {c0[1]!r}) on line {int(linenos[k])}")
        keep = np.ones(len(tags), dtype=bool)
        keep[again + 1] = False
        tags, xyz = tags[keep], xyz[keep]
    mesh.node_tag, mesh.node_xyz = tags, xyz


def _read_v2(path, sec, mesh):
    nodes = sec["Nodes"]
    _, (n,) = nodes.ints("the number of nodes", count=1)
    lines, texts = nodes.block(n, "node lines")
    v = nodes.numbers(lines, texts, 4, "'tag x y z'")
    nodes.done()
    tags = v[:, 0]
    if np.any(tags != np.round(tags)):
        k = int(np.argmax(tags != np.round(tags)))
        nodes.fail(lines[k], f"expected 'tag x y z', found '{texts[k].strip()}'")
    _store_nodes(path, mesh, tags.astype(np.int64), v[:, 1:4], np.array(lines), nodes)
    els = sec["Elements"]
    _, (n,) = els.ints("the number of elements", count=1)
    lines, texts = els.block(n, "element lines")
    if _v2_lines_at_once(mesh, texts):
        els.done()
        return
    ltag, la, lb, lphys = [], [], [], []
    for lineno, text in zip(lines, texts):
        try:
            v = [int(t) for t in text.split()]
            tag, etype, ntags = v[0], v[1], v[2]
            tags, enodes = v[3:3 + ntags], v[3 + ntags:]
        except (ValueError, IndexError):
            els.fail(lineno, f"expected 'tag type ntags tags... nodes...' (integers), found '{text.strip()}'")
        if etype in NODES_PER_TYPE and len(enodes) != NODES_PER_TYPE[etype]:
            els.fail(lineno, f"element {tag} of Gmsh type {etype} needs {NODES_PER_TYPE[etype]} "
                     f"nodes, found {len(enodes)}")
        if etype == LINE2:
            phys = tags[0] if ntags >= 1 else 0
            ltag.append(tag)
            la.append(enodes[0])
            lb.append(enodes[1])
            lphys.append((phys,) if phys else ())
            if phys:
                mesh.curve_groups.add(phys)
        elif etype in HIGHER_LINES:
            raise ToolError(f"{path}: line {lineno}: element {tag} is a curved line element; mesh "
                            "with first-order elements (Mesh.ElementOrder = 1)")
        elif etype not in IGNORED:
            raise ToolError(f"{path}: line {lineno}: element {tag} has Gmsh type {etype}, which the "
                            "importer does not know")
    els.done()
    mesh.line_tag, mesh.line_a, mesh.line_b = (np.array(v, dtype=np.int64) for v in (ltag, la, lb))
    mesh.line_phys = lphys


def _v2_lines_at_once(mesh, texts):
    """The 2-node line elements of MSH 2.2 element lines read in one go, when every line is
    well formed and of a known point, line or surface type; False (nothing stored) otherwise,
    so the lines are read one by one and the first bad one is named."""
    if not texts:
        return False
    try:
        counts = np.fromiter(map(len, map(str.split, texts)), dtype=np.int64, count=len(texts))
        flat = np.array(" ".join(texts).split(), dtype=np.int64)
    except (ValueError, OverflowError):
        return False
    if np.any(counts < 3):
        return False
    start = np.cumsum(counts) - counts
    etype, ntags = flat[start + 1], flat[start + 2]
    need = np.full(len(texts), -1, dtype=np.int64)
    for t in IGNORED | {LINE2}:
        need[etype == t] = NODES_PER_TYPE[t]
    if np.any(need < 0) or np.any(ntags < 0) or np.any(counts != 3 + ntags + need):
        return False
    line = np.nonzero(etype == LINE2)[0]
    s, nt = start[line], ntags[line]
    phys = np.where(nt >= 1, flat[np.minimum(s + 3, len(flat) - 1)], 0)
    mesh.line_tag = flat[s]
    mesh.line_a, mesh.line_b = flat[s + 3 + nt], flat[s + 4 + nt]
    mesh.line_phys = [(p,) if p else () for p in phys.tolist()]
    mesh.curve_groups.update(int(p) for p in np.unique(phys) if p)
    return True


def _read_v4(path, sec, mesh):
    curve_phys = {}
    if "Entities" in sec:
        ent = sec["Entities"]
        _, counts = ent.ints("'numPoints numCurves numSurfaces numVolumes'", count=4)
        for _ in range(counts[0]):
            ent.next("a point entity")
        for _ in range(counts[1]):
            lineno, toks = ent.next("a curve entity")
            try:
                nphys = int(toks[7])
                phys = [abs(int(x)) for x in toks[8:8 + nphys]]
                if len(phys) != nphys:
                    raise ValueError
            except (ValueError, IndexError):
                ent.fail(lineno, f"expected a curve entity 'tag box(6) numPhysicalTags tags... "
                         f"numBoundingPoints points...', found '{' '.join(toks)}'")
            curve_phys[int(toks[0])] = tuple(phys)
            mesh.curve_groups.update(phys)
    nodes = sec["Nodes"]
    _, (nblocks, total, _, _) = nodes.ints("'numEntityBlocks numNodes minNodeTag maxNodeTag'", count=4)
    all_tags, all_xyz, all_lines = [], [], []
    for _ in range(nblocks):
        _, (_, _, parametric, n) = nodes.ints("'entityDim entityTag parametric numNodesInBlock'", count=4)
        lines, texts = nodes.block(n, "node tags")
        all_tags.append(nodes.numbers(lines, texts, 1, "a node tag", kind=int)[:, 0])
        lines, texts = nodes.block(n, "node coordinates")
        # Parametric nodes carry their curve or surface parameters after x y z.
        all_xyz.append(nodes.numbers(lines, texts, 3, "'x y z'", exact=not parametric))
        all_lines.append(np.array(lines, dtype=np.int64))
    nodes.done()
    tags = np.concatenate(all_tags) if all_tags else np.zeros(0, np.int64)
    if len(tags) != total:
        nodes.fail(nodes.start + 1, f"the header declares {total} nodes, the blocks hold {len(tags)}")
    _store_nodes(path, mesh, tags, np.concatenate(all_xyz) if all_xyz else np.zeros((0, 3)),
                 np.concatenate(all_lines) if all_lines else np.zeros(0, np.int64), nodes)
    els = sec["Elements"]
    _, (nblocks, total, _, _) = els.ints("'numEntityBlocks numElements minElementTag maxElementTag'",
                                         count=4)
    ltag, la, lb, lphys, seen = [], [], [], [], 0
    for _ in range(nblocks):
        lineno, (dim, etag, etype, n) = els.ints("'entityDim entityTag elementType numElementsInBlock'",
                                                 count=4)
        lines, texts = els.block(n, "element lines")
        seen += n
        if etype == LINE2:
            v = els.numbers(lines, texts, 3, "'tag node node'", kind=int)
            phys = curve_phys.get(etag, ())
            ltag.append(v[:, 0])
            la.append(v[:, 1])
            lb.append(v[:, 2])
            lphys += [phys] * n
        elif etype in HIGHER_LINES:
            raise ToolError(f"{path}: line {lineno}: curve {etag} has curved line elements; mesh with "
                            "first-order elements (Mesh.ElementOrder = 1)")
        elif etype not in IGNORED:
            raise ToolError(f"{path}: line {lineno}: entity {dim}/{etag} has elements of Gmsh type "
                            f"{etype}, which the importer does not know")
    els.done()
    if seen != total:
        els.fail(els.start + 1, f"the header declares {total} elements, the blocks hold {seen}")
    cat = (lambda v: np.concatenate(v) if v else np.zeros(0, np.int64))
    mesh.line_tag, mesh.line_a, mesh.line_b = cat(ltag), cat(la), cat(lb)
    mesh.line_phys = lphys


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


def _first(mask):
    return int(np.argmax(mask))


def chains_of(mesh, path):
    """The closed chains of the line elements: per chain, its node tags and the indices (in file
    order) of its line elements, element k running from node k to node k + 1."""
    n = len(mesh.line_tag)
    tag, la, lb = mesh.line_tag, mesh.line_a, mesh.line_b
    memo = {}
    for phys in set(mesh.line_phys):
        memo[phys] = tuple(sorted({mesh.group_name(p) for p in phys}))
    names = [memo[phys] for phys in mesh.line_phys]
    for e in range(n):
        if not names[e]:
            raise ToolError(f"{path}: line element {tag[e]} (nodes {la[e]} {lb[e]}) is outside every "
                            "physical group")
    same = la == lb
    if np.any(same):
        e = _first(same)
        raise ToolError(f"{path}: line element {tag[e]} in group '{names[e][0]}' starts and ends at "
                        f"node {la[e]}")
    lo, hi = np.minimum(la, lb), np.maximum(la, lb)
    order = np.lexsort((np.arange(n), hi, lo))
    dup = np.nonzero((lo[order][1:] == lo[order][:-1]) & (hi[order][1:] == hi[order][:-1]))[0]
    for e in range(n):
        if len(names[e]) > 1:
            raise ToolError(f"{path}: line element {tag[e]} (nodes {la[e]} {lb[e]}) lies in more than "
                            f"one group: {', '.join(names[e])}")
    if len(dup):
        k = dup[np.argmin(order[dup + 1])]
        e0, e1 = int(order[k]), int(order[k + 1])
        both = sorted(set(names[e0]) | set(names[e1]))
        if len(both) > 1:
            raise ToolError(f"{path}: line element {tag[e1]} (nodes {la[e1]} {lb[e1]}) lies in more "
                            f"than one group: {', '.join(both)}")
        raise ToolError(f"{path}: line elements {tag[e0]} and {tag[e1]} of group '{both[0]}' both "
                        f"join nodes {la[e1]} and {lb[e1]}")
    uniq, inv = np.unique(np.concatenate([la, lb]), return_inverse=True)
    ia, ib = inv[:n], inv[n:]
    degree = np.bincount(inv, minlength=len(uniq))
    if np.any(degree > 2):
        v = _first(degree > 2)
        els = np.nonzero((ia == v) | (ib == v))[0]
        groups = sorted({names[e][0] for e in els})
        label = "group" if len(groups) == 1 else "groups"
        raise ToolError(f"{path}: node {uniq[v]} is shared by {degree[v]} line elements "
                        f"({label} {', '.join(repr(g) for g in groups)})")
    if np.any(degree == 1):
        v = _first(degree == 1)
        e = _first((ia == v) | (ib == v))
        raise ToolError(f"{path}: open chain in group '{names[e][0]}': node {uniq[v]} ends line "
                        f"element {tag[e]} and starts no other")
    at = np.searchsorted(mesh.node_tag, uniq)
    missing = (at >= len(mesh.node_tag)) | (mesh.node_tag[np.minimum(at, len(mesh.node_tag) - 1)] != uniq)
    if np.any(missing):
        raise ToolError(f"{path}: node {uniq[_first(missing)]} of a line element is not in $Nodes")
    # The two line elements of every node, in file order.
    ends = np.concatenate([ia, ib])
    els = np.concatenate([np.arange(n), np.arange(n)])
    inc = els[np.lexsort((els, ends))].reshape(-1, 2).tolist()
    other = (ia + ib).tolist()
    used = np.zeros(len(uniq), dtype=bool)
    chains, elements = [], []
    for start in range(len(uniq)):
        if used[start]:
            continue
        nodes, chain_els = [start], []
        used[start] = True
        prev, node = -1, start
        while True:
            e1, e2 = inc[node]
            e = e1 if e1 != prev else e2
            chain_els.append(e)
            nxt = other[e] - node
            if nxt == start:
                break
            nodes.append(nxt)
            used[nxt] = True
            prev, node = e, nxt
        chains.append(uniq[nodes])
        elements.append(np.array(chain_els, dtype=np.int64))
    return chains, elements, names


def check_chains(path, mesh, chains, elements, names, xy):
    """Refuses chains that cross, touch (coincident nodes of different numbers included) or fold
    back over themselves, naming the two line elements, their groups and chains, and where."""
    a = np.concatenate(xy)
    b = np.concatenate([np.roll(c, -1, axis=0) for c in xy])
    na = np.concatenate(chains)
    nb = np.concatenate([np.roll(c, -1) for c in chains])
    el = np.concatenate(elements)
    chain_of = np.concatenate([np.full(len(c), k) for k, c in enumerate(chains)])

    def label(i):
        e = el[i]
        return f"line element {mesh.line_tag[e]} (group '{names[e][0]}', chain {chain_of[i] + 1})"

    def where(p):
        return f"({float(p[0])!r}, {float(p[1])!r})"

    # A neighbour that runs back along its predecessor.
    nxt = np.concatenate([np.roll(np.arange(len(c)), -1) + s for c, s in
                          zip(chains, np.cumsum([0] + [len(c) for c in chains[:-1]]))])
    d1, d2 = b - a, b[nxt] - a[nxt]
    fold = (d1[:, 0] * d2[:, 1] - d1[:, 1] * d2[:, 0] == 0) & (np.sum(d1 * d2, axis=1) < 0)
    if np.any(fold):
        i = _first(fold)
        raise ToolError(f"{path}: {label(i)} and {label(nxt[i])} fold back over each other at node "
                        f"{nb[i]} {where(b[i])}")
    pairs = geometry.meeting_pairs(a, b, na, nb)
    if len(pairs) == 0:
        return
    i, j = (int(v) for v in pairs[0])
    p = geometry.common_point(a[i], b[i], a[j], b[j])
    ends_i = {tuple(a[i]): na[i], tuple(b[i]): nb[i]}
    ends_j = {tuple(a[j]): na[j], tuple(b[j]): nb[j]}
    key = (float(p[0]), float(p[1]))
    if key in ends_i and key in ends_j:
        raise ToolError(f"{path}: nodes {ends_i[key]} and {ends_j[key]} coincide at {where(p)}: "
                        f"{label(i)} and {label(j)} touch there")
    verb = "cross" if geometry.crosses_properly(a[i], b[i], a[j], b[j]) else "touch"
    raise ToolError(f"{path}: {label(i)} and {label(j)} {verb} at {where(p)}")


def import_mesh(path, bc_path, title=None, quiet=False):
    """The model of a Gmsh mesh with the boundary conditions of `bc_path`."""
    mesh = read_msh(path)
    if len(mesh.line_tag) == 0:
        raise ToolError(f"{path}: no 2-node line elements; the boundary curves need a physical group")
    chains, elements, names = chains_of(mesh, path)
    idx = [np.searchsorted(mesh.node_tag, c) for c in chains]
    allidx = np.concatenate(idx)
    xyz = mesh.node_xyz[allidx]
    off = np.abs(xyz[:, 2]) > 1e-12 * np.maximum(1.0, np.maximum(np.abs(xyz[:, 0]), np.abs(xyz[:, 1])))
    if np.any(off):
        k = _first(off)
        raise ToolError(f"{path}: node {mesh.node_tag[allidx[k]]} lies off the plane z = 0 "
                        f"(z = {float(xyz[k, 2])!r})")
    xy = [mesh.node_xyz[i][:, :2].copy() for i in idx]
    check_chains(path, mesh, chains, elements, names, xy)
    oriented, flipped = geometry.orient(xy)
    # Reversing the node list [n0 .. n(m-1)] turns old element k (n_k to n_k+1) into new element
    # m-2-k, and the closing element (n(m-1) to n0) stays the closing element.
    chain_els = []
    for els, f in zip(elements, flipped):
        chain_els.append(np.concatenate([els[-2::-1], els[-1:]]) if f else els)
    depths = geometry.depth(oriented)
    order = sorted(range(len(oriented)), key=lambda k: (depths[k], -abs(geometry.signed_area(oriented[k]))))
    oriented = [oriented[k] for k in order]
    chain_els = [chain_els[k] for k in order]
    depths = [depths[k] for k in order]
    table = read_bc_file(bc_path)
    group_of = [names[e][0] for els in chain_els for e in els.tolist()]
    present = sorted(set(group_of))
    declared = {mesh.group_name(p) for p in mesh.curve_groups}
    for g in present:
        if g not in table:
            raise ToolError(f"{bc_path}: no boundary condition for the group '{g}'")
    for g in table:
        if g not in present and g not in declared:
            listed = ", ".join(repr(x) for x in present)
            raise ToolError(f"{bc_path}: {table[g][3].split(': ')[-1]}: no such group '{g}' in {path} "
                            f"(its groups of line elements: {listed})")
    for g in sorted(declared - set(present)):
        used = f"; its condition in {bc_path} is not used" if g in table else ""
        warn(f"{path}: the physical group '{g}' of dimension 1 owns no line element{used}")
    m = model_from_chains(title or f"planebem mesh {path}", oriented, ["chain"] * len(oriented))
    m.group = group_of
    a, b = m.ends()
    xym, vnorm, _ = geometry.midpoints_normals(a, b)
    gname = np.array(group_of, dtype=object)
    types = np.zeros(m.nelem, dtype=int)
    values = np.zeros(m.nelem)
    for g in present:
        sel = np.nonzero(gname == g)[0]
        kind, text, code, what = table[g]
        types[sel] = kind
        values[sel] = harmonic.evaluate_many(code, text, what, xym[sel, 0], xym[sel, 1],
                                             vnorm[sel, 0], vnorm[sel, 1])
    m.bctype, m.bcvalue = types, values
    if not quiet:
        holes = sum(1 for d in depths if d % 2 == 1)
        outer = len(depths) - holes
        print(f"imported {path}: {outer} outer chain{'s' * (outer != 1)}, {holes} "
              f"hole{'s' * (holes != 1)}, {m.nelem} elements in {len(present)} group"
              f"{'s' * (len(present) != 1)}")
        for g in present:
            kind, text = table[g][0], table[g][1]
            count = int(np.count_nonzero(gname == g))
            print(f"  group {g!r}: {count} elements, {'potential' if kind == 1 else 'flux'} {text}")
    return m, oriented
