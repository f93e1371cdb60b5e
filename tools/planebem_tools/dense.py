"""A dense boundary element solve of an input.dat, written apart from the program.

Collocation at the element midpoints with constant elements:
  1/2 u(o) + sum_J u_J int_J F ds = sum_J q_J int_J G ds,   G = (1/2 pi) ln(1/r), F = dG/dn,
with the closed-form integrals over straight elements. The matrix is formed in full and solved
with LAPACK through numpy, so it is an independent oracle for the fast multipole solve.
"""

import numpy as np

TWO_PI = 6.283185307179586


def influence(a, b, p):
    """int_J G ds and int_J F ds for every pair (point i of p, element j from a_j to b_j)."""
    d = b - a
    length = np.hypot(d[:, 0], d[:, 1])
    nx, ny = (d[:, 1] / length)[None, :], (-d[:, 0] / length)[None, :]
    a1 = a[:, 0][None, :] - p[:, 0][:, None]
    b1 = a[:, 1][None, :] - p[:, 1][:, None]
    a2 = b[:, 0][None, :] - p[:, 0][:, None]
    b2 = b[:, 1][None, :] - p[:, 1][:, None]
    h = nx * a1 + ny * b1
    s1 = nx * b1 - ny * a1
    s2 = nx * b2 - ny * a2
    ah = np.abs(h)
    theta = np.arctan2(s2, ah) - np.arctan2(s1, ah)
    g = (s1 * np.log(np.hypot(a1, b1)) + length[None, :] - s2 * np.log(np.hypot(a2, b2)) - ah * theta) / TWO_PI
    f = np.where(h >= 0, -theta, theta) / TWO_PI
    return g, f


def solve(xyn, lnod, bctype, bcvalue):
    """The unknown of every element (flux where the potential is prescribed, and the reverse)."""
    a, b = xyn[lnod[:, 0] - 1], xyn[lnod[:, 1] - 1]
    mid = 0.5 * (a + b)
    g, f = influence(a, b, mid)
    np.fill_diagonal(f, 0.5)
    t1 = bctype == 1
    # Unknown columns: -G for an unknown flux, F for an unknown potential; known ones go right.
    A = np.where(t1[None, :], -g, f)
    K = np.where(t1[None, :], f, -g)
    return np.linalg.solve(A, -K @ bcvalue)


def field(xyn, lnod, bctype, bcvalue, sol, xyf):
    a, b = xyn[lnod[:, 0] - 1], xyn[lnod[:, 1] - 1]
    g, f = influence(a, b, xyf)
    t1 = bctype == 1
    u = np.where(t1, bcvalue, sol)
    q = np.where(t1, sol, bcvalue)
    return g @ q - f @ u
