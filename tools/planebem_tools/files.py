"""The files of a run: input.dat, input.fmm, the exact-solution file and the result files.

Reals are written with repr, the shortest text that reads back as the same double, so the
program sees exactly the coordinates and values the tools computed.
"""

import os
import re
import shlex
from dataclasses import dataclass, field

import numpy as np

from . import ToolError


@dataclass
class Model:
    """A boundary model as input.dat holds it (element order, node numbers from 1)."""
    title: str
    xyn: np.ndarray                 # (nnode, 2) node coordinates
    lnod: np.ndarray                # (nelem, 2) first and second node of each element, from 1
    bctype: np.ndarray              # (nelem,) 1 = potential prescribed, 2 = flux prescribed
    bcvalue: np.ndarray             # (nelem,) the prescribed value
    xyf: np.ndarray = field(default_factory=lambda: np.zeros((0, 2)))
    # Which chain and which group each element belongs to, kept by the tools for plots only.
    chain: np.ndarray = None
    group: list = None

    @property
    def nelem(self):
        return len(self.lnod)

    def ends(self):
        """Start and end coordinates of every element."""
        return self.xyn[self.lnod[:, 0] - 1], self.xyn[self.lnod[:, 1] - 1]


def model_from_chains(title, chains, chain_names):
    """Nodes and elements of oriented chains: node k of the model is the k-th node met chain
    after chain, and each element runs from one node to the next, closing back to the chain's
    first node, so every node ends one element and starts the next."""
    xyn = np.concatenate(chains)
    first, second, chain_of, at = [], [], [], 0
    for k, c in enumerate(chains):
        n = len(c)
        i = np.arange(n)
        first.append(at + i + 1)
        second.append(at + (i + 1) % n + 1)
        chain_of.append(np.full(n, k))
        at += n
    lnod = np.column_stack([np.concatenate(first), np.concatenate(second)]).astype(int)
    m = Model(title, xyn, lnod, np.zeros(len(lnod), int), np.zeros(len(lnod)))
    m.chain = np.concatenate(chain_of).astype(int)
    m.group = [chain_names[k] for k in m.chain.tolist()]
    return m


def _r(v):
    return repr(float(v))


def reals(values):
    """repr of every value, as a list of strings (one conversion per value, no numpy scalars)."""
    return list(map(repr, np.asarray(values, dtype=float).ravel().tolist()))


def _numbered(rows, *cols):
    return [" ".join(t) for t in zip(map(str, range(1, rows + 1)), *cols)]


def write_input_dat(path, m):
    """input.dat in free format: title, counts, headings, node, element and field records."""
    lines = [m.title[:80], f"{m.nelem} {len(m.xyf)}", "nodes: number x y"]
    lines += _numbered(len(m.xyn), reals(m.xyn[:, 0]), reals(m.xyn[:, 1]))
    lines.append("elements: number first-node second-node type value (type 1 potential, 2 flux)")
    ints = (lambda v: list(map(str, np.asarray(v).astype(int).tolist())))
    lines += _numbered(m.nelem, ints(m.lnod[:, 0]), ints(m.lnod[:, 1]), ints(m.bctype), reals(m.bcvalue))
    if len(m.xyf):
        lines.append("field points: number x y")
        lines += _numbered(len(m.xyf), reals(m.xyf[:, 0]), reals(m.xyf[:, 1]))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_input_fmm(path, p):
    with open(path, "w") as f:
        f.write(f"{p.maxl} {p.levmx} {p.nexp} {p.nloc} {_r(p.tol)}"
                "    maxl levmx nexp nloc tol\n")
        f.write(f"{p.maxia} {p.ncellmx} {p.nleafmx} {p.nkrylov} {p.nwksz}"
                "    maxia ncellmx nleafmx nkrylov nwksz\n")
        if p.igrad:
            iprec, peps = (0, 0) if p.iprec is None else (p.iprec, _r(p.peps))
            f.write(f"{iprec} {peps} {p.igrad}    iprec peps igrad\n")
        elif p.iprec is not None:
            f.write(f"{p.iprec} {_r(p.peps)}    iprec peps\n")


def write_exact(path, label, unknowns, xyf, phif):
    """The exact-solution file: comment lines start with '#'; then "nelem nfield"; then per
    element "e value" (the exact unknown at the midpoint: the flux for a type-1 element, the
    potential for a type-2 element); then per field point "x y u"."""
    lines = [f"# exact solution {label}",
             "# nelem nfield; then per element: element unknown; then per field point: x y potential",
             f"{len(unknowns)} {len(xyf)}"]
    lines += _numbered(len(unknowns), reals(unknowns))
    if len(xyf):
        lines += [" ".join(t) for t in zip(reals(xyf[:, 0]), reals(xyf[:, 1]), reals(phif))]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def read_exact(path):
    """(label, unknowns, xyf, phif) from an exact-solution file."""
    with open(path) as f:
        lines = f.read().splitlines()
    label = ""
    for line in lines:
        if line.startswith("# exact solution"):
            label = line.strip()[len("# exact solution"):].strip()
            break
    keep = [k for k, line in enumerate(lines) if line.strip() and not line.lstrip().startswith("#")]
    rows = [(k + 1, lines[k].strip()) for k in keep]
    try:
        ne, nf = (int(v) for v in rows[0][1].split())
    except (IndexError, ValueError):
        raise ToolError(f"{path}: the first line that is not a comment must be 'nelem nfield'") from None
    if len(rows) != 1 + ne + nf:
        raise ToolError(f"{path}: {len(rows) - 1} value lines for {ne} elements and {nf} field points")
    try:
        el = np.array(" ".join(s for _, s in rows[1:1 + ne]).split(), dtype=float)
        fp = np.array(" ".join(s for _, s in rows[1 + ne:]).split(), dtype=float)
        if el.size == 2 * ne and fp.size == 3 * nf:
            fp = fp.reshape(-1, 3)
            return label, el.reshape(-1, 2)[:, 1], fp[:, :2], fp[:, 2]
    except ValueError:
        pass
    # Something is wrong: find the first line that is, for the message.
    for k, (lineno, text) in enumerate(rows[1:]):
        want = 2 if k < ne else 3
        try:
            toks = text.split()
            if len(toks) != want:
                raise ValueError
            [float(t) for t in toks]
        except ValueError:
            what = "'element value'" if k < ne else "'x y potential'"
            raise ToolError(f"{path}: line {lineno}: expected {what}") from None
    raise ToolError(f"{path}: cannot read its values")


def _real(tok):
    return float(tok.replace("D", "E").replace("d", "e"))


class FreeFormat:
    """Free-format reading as the program does it: a read takes its values from the line where it
    starts and the following ones, separated by blanks or commas; the rest of its last line is
    skipped; a read with no values skips one line."""

    def __init__(self, path):
        self.path = path
        with open(path) as f:
            self.lines = f.read().splitlines()
        self.pos = 0

    def _fail(self, what):
        raise ToolError(f"{self.path}: line {self.pos}: cannot read {what}")

    def text(self):
        if self.pos >= len(self.lines):
            self._fail("the title")
        self.pos += 1
        return self.lines[self.pos - 1]

    def skip(self):
        if self.pos >= len(self.lines):
            self._fail("a heading line")
        self.pos += 1

    def records(self, count, n, what):
        """`count` numbered records of n values each, as a (count, n) array. Where each record
        is one line of exactly n values numbered 1, 2, ... (as the tools write them), the lines
        are read in one go; otherwise record by record, as the program reads them."""
        lines = self.lines[self.pos:self.pos + count]
        if len(lines) == count and count > 0:
            text = " ".join(lines)
            if "," not in text:
                try:
                    arr = np.array(text.replace("D", "E").replace("d", "e").split(), dtype=float)
                    if arr.size == count * n:
                        arr = arr.reshape(count, n)
                        if np.array_equal(arr[:, 0], np.arange(1, count + 1)):
                            self.pos += count
                            return arr
                except ValueError:
                    pass
        return np.array([self.values(n, f"{what} {i + 1}") for i in range(count)]).reshape(-1, n)

    def values(self, n, what):
        toks = []
        while len(toks) < n:
            if self.pos >= len(self.lines):
                self._fail(what)
            toks += [t for t in re.split(r"[\s,]+", self.lines[self.pos]) if t]
            self.pos += 1
        try:
            return [_real(t) for t in toks[:n]]
        except ValueError:
            self._fail(what)


def read_input_dat(path):
    r = FreeFormat(path)
    title = r.text()
    nelem, nfield = (int(v) for v in r.values(2, "nelem nfield"))
    r.skip()
    xyn = r.records(nelem, 3, "node")[:, 1:]
    r.skip()
    el = r.records(nelem, 5, "element")
    xyf = np.zeros((0, 2))
    if nfield > 0:
        r.skip()
        xyf = r.records(nfield, 3, "field point")[:, 1:]
    return Model(title.rstrip(), xyn, el[:, 1:3].astype(int), el[:, 3].astype(int), el[:, 4], xyf)


def read_input_fmm(path):
    """Records 1 and 2, and record 3 (iprec peps) or None when the file has no third record."""
    r = FreeFormat(path)
    rec1, rec2 = r.values(5, "record 1"), r.values(5, "record 2")
    rest = [ln for ln in r.lines[r.pos:] if ln.strip()]
    return rec1, rec2, (r.values(2, "record 3") if rest else None)


def write_groups(path, groups):
    """The group of every element of input.dat, as runs 'first last name' of consecutive
    elements (numbered from 1) with one name."""
    lines = ["# element groups of input.dat: first-element last-element group"]
    start = 0
    for e in range(1, len(groups) + 1):
        if e == len(groups) or groups[e] != groups[start]:
            lines.append(f"{start + 1} {e} {shlex.quote(str(groups[start]))}")
            start = e
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def read_groups(path, nelem):
    """The group names (in order of first appearance in the file) and every element's index
    into them, from a file of write_groups."""
    code = np.full(nelem, -1, dtype=int)
    names = {}
    with open(path) as f:
        for lineno, line in enumerate(f, 1):
            s = line.strip()
            if not s or s.startswith("#"):
                continue
            try:
                first, last, name = shlex.split(s)
                first, last = int(first), int(last)
                if not 1 <= first <= last <= nelem:
                    raise ValueError
            except ValueError:
                raise ToolError(f"{path}: line {lineno}: expected 'first last group' with "
                                f"1 <= first <= last <= {nelem}") from None
            code[first - 1:last] = names.setdefault(name, len(names))
    if np.any(code < 0):
        raise ToolError(f"{path}: element {int(np.argmax(code < 0)) + 1} has no group")
    return list(names), code


def write_probes(path, probes):
    """Probe lines of the field points: 'line first count x0 y0 x1 y1', first numbered from 1."""
    lines = ["# probe lines among the field points of input.dat: line first count x0 y0 x1 y1"]
    lines += [f"line {first + 1} {count} {_r(x0)} {_r(y0)} {_r(x1)} {_r(y1)}"
              for first, count, (x0, y0, x1, y1) in probes]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def read_probes(path, nfield):
    out = []
    with open(path) as f:
        for lineno, line in enumerate(f, 1):
            toks = line.split()
            if not toks or toks[0].startswith("#"):
                continue
            try:
                if toks[0] != "line" or len(toks) != 7:
                    raise ValueError
                first, count = int(toks[1]), int(toks[2])
                ends = tuple(float(t) for t in toks[3:])
                if first < 1 or count < 0 or first - 1 + count > nfield:
                    raise ValueError
            except ValueError:
                raise ToolError(f"{path}: line {lineno}: expected 'line first count x0 y0 x1 y1' "
                                f"within the {nfield} field points") from None
            out.append((first - 1, count, ends))
    return out


def read_columns(path, ncol):
    """Numeric lines of a .plt file as an (n, ncol) array."""
    with open(path) as f:
        lines = [ln for ln in f.read().splitlines() if ln.strip()]
    try:
        arr = np.array(" ".join(lines).replace("D", "E").replace("d", "e").split(), dtype=float)
        if arr.size == ncol * len(lines):
            return arr.reshape(-1, ncol)
    except ValueError:
        pass
    rows = []
    for lineno, line in enumerate(lines, 1):
        try:
            rows.append([_real(t) for t in line.split()[:ncol]])
        except ValueError:
            raise ToolError(f"{path}: cannot read the numbers of '{line.strip()}'") from None
    return np.array(rows, dtype=float).reshape(-1, ncol)


@dataclass
class Report:
    """What the tools take from output.dat."""
    tol: float = float("nan")
    status: int = None
    history: list = field(default_factory=list)   # (ITER, natural estimate, error estimate)
    solution: np.ndarray = None


_ITER_LINE = re.compile(r"^\s*(\d+|\*+)\s+(\S+)\s+(\S+)\s*$")


def read_output_dat(path):
    with open(path) as f:
        return read_report(f)


def read_report(lines):
    """The Report of output.dat's lines, or of the console's (which have no solution listing)."""
    rep = Report()
    sol = []
    in_history = in_solution = False
    for line in lines:
        s = line.rstrip("\n")
        if "Tolerance for convergence" in s:
            rep.tol = _real(s.split("=")[1].strip())
        elif s.strip().startswith("ITER") and "Natural Err Est" in s:
            in_history = True
        elif "Error indicator from GMRES:" in s:
            in_history = False
            rep.status = int(s.split(":")[1])
        elif "Fast multipole BEM Solution:" in s:
            in_solution = True
        elif in_history:
            m = _ITER_LINE.match(s)
            if m and not m.group(1).startswith("*"):
                rep.history.append((int(m.group(1)), _real(m.group(2)), _real(m.group(3))))
        elif in_solution:
            toks = s.split()
            if len(toks) == 2:
                sol.append(_real(toks[1]))
            else:
                in_solution = False
    rep.solution = np.array(sol)
    return rep


def run_files(directory):
    """Paths of the files of a run directory."""
    return {k: os.path.join(directory, k) for k in (
        "input.dat", "input.fmm", "output.dat", "phi_boundary.plt", "phi_domain.plt", "xy.plt",
        "exact.dat", "groups.dat", "probes.dat", "grad_domain.plt", "grad_boundary.plt")}
