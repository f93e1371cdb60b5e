"""Users' tools of planebem: mesh import and generation (planebem-mesh) and plots (planebem-plot).

Modules:
  files     reading and writing input.dat, input.fmm, the exact-solution file and the run's
            result files (output.dat, phi_boundary.plt, phi_domain.plt)
  geometry  closed chains of straight elements: orientation, inside test, distance to the boundary
  harmonic  named harmonic functions with their gradients
  fmmparams the input.fmm parameters chosen for a boundary (a replica of the tree construction)
  shapes    circle, ellipse, rectangle, annulus and polygons with holes
  gmshio    the Gmsh importer (MSH 2.2 and 4.1, ASCII)
  mesh      the planebem-mesh command
  plot      the planebem-plot command
"""


class ToolError(Exception):
    """A refusal of the tools: the message is one line for the user, the exit status is 1."""
