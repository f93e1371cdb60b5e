"""Named harmonic functions u(x, y) with their gradients, for boundary values and exact solutions.

Every function is harmonic wherever it is defined; ln r is singular at its source point, which must
lie outside the domain (the shape generator checks that).
"""

import math

import numpy as np

from . import ToolError


class Harmonic:
    """u and grad u of one named function, evaluated on arrays of points."""

    def __init__(self, name, label, u, grad, source=None):
        self.name = name
        self.label = label
        self._u = u
        self._grad = grad
        self.source = source

    def value(self, p):
        return self._u(p[:, 0], p[:, 1])

    def gradient(self, p):
        gx, gy = self._grad(p[:, 0], p[:, 1])
        return np.broadcast_to(gx, p[:, 0].shape).astype(float), np.broadcast_to(gy, p[:, 0].shape).astype(float)

    def normal_derivative(self, p, n):
        gx, gy = self.gradient(p)
        return gx * n[:, 0] + gy * n[:, 1]


NAMES = {
    "x": ("x", "u = x"),
    "y": ("y", "u = y"),
    "xy": ("xy", "u = x y"),
    "x2-y2": ("x2-y2", "u = x^2 - y^2"),
    "x^2-y^2": ("x2-y2", "u = x^2 - y^2"),
    "lnr": ("lnr", "u = ln r"),
    "ln(r)": ("lnr", "u = ln r"),
    "expcos": ("expcos", "u = e^x cos y"),
    "exp(x)cos(y)": ("expcos", "u = e^x cos y"),
}


def named(name, source=(0.0, 0.0)):
    """The harmonic function called `name` (see NAMES); `source` is the centre of ln r."""
    key = name.replace(" ", "").lower()
    if key not in NAMES:
        raise ToolError(f"unknown function '{name}' (known: x, y, xy, x2-y2, lnr, expcos)")
    canon, label = NAMES[key]
    if canon == "x":
        return Harmonic(canon, label, lambda x, y: x + 0.0, lambda x, y: (1.0, 0.0))
    if canon == "y":
        return Harmonic(canon, label, lambda x, y: y + 0.0, lambda x, y: (0.0, 1.0))
    if canon == "xy":
        return Harmonic(canon, label, lambda x, y: x * y, lambda x, y: (y, x))
    if canon == "x2-y2":
        return Harmonic(canon, label, lambda x, y: x * x - y * y, lambda x, y: (2.0 * x, -2.0 * y))
    if canon == "expcos":
        return Harmonic(canon, label, lambda x, y: np.exp(x) * np.cos(y),
                        lambda x, y: (np.exp(x) * np.cos(y), -np.exp(x) * np.sin(y)))
    sx, sy = float(source[0]), float(source[1])

    def u(x, y):
        return 0.5 * np.log((x - sx) ** 2 + (y - sy) ** 2)

    def grad(x, y):
        r2 = (x - sx) ** 2 + (y - sy) ** 2
        return (x - sx) / r2, (y - sy) / r2

    where = "" if sx == 0 and sy == 0 else f" about ({sx!r}, {sy!r})"
    return Harmonic(canon, label + where, u, grad, source=(sx, sy))


# Names an expression of the boundary-condition file may use, besides x, y, nx and ny.
EXPRESSION_NAMES = {k: getattr(math, k) for k in (
    "sin", "cos", "tan", "asin", "acos", "atan", "atan2", "sinh", "cosh", "tanh",
    "exp", "log", "log10", "sqrt", "hypot", "pi", "e")}
EXPRESSION_NAMES["abs"] = abs
EXPRESSION_NAMES["min"] = min
EXPRESSION_NAMES["max"] = max


def compile_expression(text, what):
    """Compiles an expression in x, y, nx, ny (and the names of EXPRESSION_NAMES)."""
    try:
        code = compile(text, what, "eval")
    except SyntaxError as exc:
        raise ToolError(f"{what}: cannot read the expression '{text}': {exc.msg}") from None
    allowed = set(EXPRESSION_NAMES) | {"x", "y", "nx", "ny", "r"}
    for n in code.co_names:
        if n not in allowed:
            raise ToolError(f"{what}: unknown name '{n}' in the expression '{text}'")
    return code


def evaluate(code, text, what, x, y, nx, ny):
    env = dict(EXPRESSION_NAMES)
    env.update(x=x, y=y, nx=nx, ny=ny, r=math.hypot(x, y))
    try:
        v = float(eval(code, {"__builtins__": {}}, env))  # noqa: S307 - names are checked above
    except (ArithmeticError, ValueError, TypeError) as exc:
        raise ToolError(f"{what}: the expression '{text}' fails at ({x!r}, {y!r}): {exc}") from None
    if not math.isfinite(v):
        raise ToolError(f"{what}: the expression '{text}' is not finite at ({x!r}, {y!r})")
    return v


VECTOR_NAMES = {k: getattr(np, {"asin": "arcsin", "acos": "arccos", "atan": "arctan",
                                "atan2": "arctan2"}.get(k, k))
                for k in EXPRESSION_NAMES if k not in ("pi", "e", "abs", "min", "max")}
VECTOR_NAMES.update(pi=math.pi, e=math.e, abs=np.abs)


def evaluate_many(code, text, what, x, y, nx, ny):
    """The expression at many points at once (numpy arithmetic); where that is not possible
    (min or max of arrays) or gives a value that is not finite, point by point, so a failure
    names its point as `evaluate` does."""
    x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
    nx, ny = np.asarray(nx, dtype=float), np.asarray(ny, dtype=float)
    env = dict(VECTOR_NAMES)
    env.update(x=x, y=y, nx=nx, ny=ny, r=np.hypot(x, y))
    try:
        with np.errstate(all="ignore"):
            v = np.broadcast_to(np.asarray(eval(code, {"__builtins__": {}}, env), dtype=float),  # noqa: S307
                                x.shape).copy()
        if np.all(np.isfinite(v)):
            return v
    except (ArithmeticError, ValueError, TypeError):
        pass
    return np.array([evaluate(code, text, what, float(a), float(b), float(c), float(d))
                     for a, b, c, d in zip(x, y, nx, ny)])


class Expression:
    """A solution u(x, y) given as an expression, for exact.dat: its normal derivative is taken
    by a fourth-order central difference along the normal."""

    def __init__(self, text, what, scale):
        self.text, self.what = text, what
        self.code = compile_expression(text, what)
        self.label = f"u = {text}"
        self.step = 1e-3 * scale
        self.source = None

    def value(self, p):
        p = np.asarray(p, dtype=float).reshape(-1, 2)
        z = np.zeros(len(p))
        return evaluate_many(self.code, self.text, self.what, p[:, 0], p[:, 1], z, z)

    def normal_derivative(self, p, n):
        p, n = np.asarray(p, dtype=float), np.asarray(n, dtype=float)
        h = self.step
        f = [self.value(p + k * h * n) for k in (2, 1, -1, -2)]
        return (-f[0] + 8.0 * f[1] - 8.0 * f[2] + f[3]) / (12.0 * h)
