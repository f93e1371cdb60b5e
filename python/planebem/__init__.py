"""planebem: two-dimensional potential (Laplace) problems by the boundary element method, with a
fast multipole product and GMRES, from NumPy arrays or from a case folder.

    import numpy as np, planebem
    case = planebem.read_case("examples/circle")          # or planebem.Case(nodes, elements, ...)
    result = planebem.solve(case, planebem.read_settings("examples/circle"))
    result.status, result.potential, result.flux, result.field

Case, Settings, Result, read_case, read_settings, solve and write_results are documented on
themselves (help(planebem.solve)) and in docs/library.md. Every failure of the library raises
planebem.Error, whose message is the program's one line for it.
"""

from ._planebem import (CONVERGED, FAILED, FLUX, NOT_CONVERGED, POTENTIAL, STOPPED, Case, Error, Result,
                        Settings, __version__, read_case, read_settings, solve, write_results)

for _type in (Case, Settings, Result):
    _type.__module__ = __name__
del _type

__all__ = ["Case", "Settings", "Result", "Error", "read_case", "read_settings", "solve", "write_results",
           "POTENTIAL", "FLUX", "CONVERGED", "FAILED", "NOT_CONVERGED", "STOPPED", "__version__"]
