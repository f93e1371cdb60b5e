// _planebem: the compiled half of the Python package planebem (python/planebem/__init__.py
// re-exports it). It puts the library's value types and calls on NumPy arrays:
//
//   Case           from arrays (nodes (n, 2), elements (n, 2) 0-based, kind (n), value (n),
//                  field points (m, 2)); its arrays read back as read-only views
//   Settings       input.fmm's fields and the thread count, as keyword arguments and attributes
//   Result         status, iterations, report, and the read-only arrays potential, flux, field,
//                  grad_field, grad_boundary, history (views of the result's own storage)
//   read_case, read_settings, solve, write_results
//   Error          the library's failures; args[0] is the program's one line, exactly
//
// Arrays come in through NumPy's own conversion (one copy into the library's vectors, no loop in
// Python) and go out as views that keep their owner alive. The interpreter's lock is released for
// every call into the library; solve takes it back once per GMRES iteration to look for a pending
// signal (Ctrl-C) and to call the user's progress function, and either stops the solve through
// the library's stop request, the exception being raised again once the solve has returned.
#include <planebem/planebem.hpp>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace {

// Text of the library (titles and reports hold the bytes of input.dat, which need not be UTF-8)
// as a Python str; bytes that are not UTF-8 become lone surrogates and go back unchanged.
py::str text(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<py::ssize_t>(s.size()), "surrogateescape");
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

std::string bytes_of(const py::str& s) {
  return py::bytes(s.attr("encode")("utf-8", "surrogateescape")).cast<std::string>();
}

[[noreturn]] void refuse(const std::string& what) { throw py::value_error(what); }

// `obj` as a NumPy array of `rows` by `cols` (cols 0: a vector of `rows`; rows -1: any count), its
// dtype of one of `kinds` ('f' reals, 'i' and 'u' integers). Where any count will do, an empty
// array of any shape and dtype is taken for an empty one.
py::array checked(const py::handle& obj, const char* name, std::string_view kinds, py::ssize_t rows, py::ssize_t cols) {
  py::array a = py::array::ensure(obj);
  if (!a) {
    PyErr_Clear();
    refuse(std::string(name) + ": not convertible to a NumPy array");
  }
  const std::string shape_wanted = cols ? "(" + (rows < 0 ? std::string("k") : std::to_string(rows)) + ", " +
                                              std::to_string(cols) + ")"
                                        : "(" + (rows < 0 ? std::string("k") : std::to_string(rows)) + ",)";
  if (a.size() == 0 && rows <= 0) return a;  // np.asarray([]) is float64, whatever it stands for
  const bool shape_ok = cols ? a.ndim() == 2 && a.shape(1) == cols && (rows < 0 || a.shape(0) == rows)
                             : a.ndim() == 1 && (rows < 0 || a.shape(0) == rows);
  if (!shape_ok) {
    std::string got = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) got += (d ? ", " : "") + std::to_string(a.shape(d));
    got += a.ndim() == 1 ? ",)" : ")";
    refuse(std::string(name) + ": shape " + got + " where " + shape_wanted + " is needed");
  }
  if (kinds.find(a.dtype().kind()) == std::string_view::npos) {
    refuse(std::string(name) + ": dtype " + py::str(a.dtype()).cast<std::string>() + " is not " +
           (kinds == "iu" ? "an integer type" : "a real or integer type"));
  }
  return a;
}

std::vector<double> reals(const py::handle& obj, const char* name, py::ssize_t rows, py::ssize_t cols) {
  const py::array a = checked(obj, name, "fiu", rows, cols);
  if (a.size() == 0) return {};
  const auto c = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!c) throw py::error_already_set();
  return std::vector<double>(c.data(), c.data() + c.size());
}

std::vector<int> integers(const py::handle& obj, const char* name, py::ssize_t rows, py::ssize_t cols) {
  const py::array a = checked(obj, name, "iu", rows, cols);
  if (a.size() == 0) return {};
  // Through 64 bits, so that a value beyond int is refused rather than wrapped.
  const auto c = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!c) throw py::error_already_set();
  std::vector<int> out(static_cast<std::size_t>(c.size()));
  const std::int64_t* v = c.data();
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (v[k] < std::numeric_limits<int>::min() || v[k] > std::numeric_limits<int>::max()) {
      refuse(std::string(name) + ": entry " + std::to_string(k) + " is " + std::to_string(v[k]) +
             ", beyond a 32-bit integer");
    }
    out[k] = static_cast<int>(v[k]);
  }
  return out;
}

// A read-only (rows, cols) view (cols 0: a vector) of `v`, which `owner` holds and keeps alive.
template <class T>
py::array view(const std::vector<T>& v, py::ssize_t cols, const py::object& owner) {
  const auto n = static_cast<py::ssize_t>(v.size());
  const auto size = static_cast<py::ssize_t>(sizeof(T));
  py::array a = cols ? py::array_t<T>({n / cols, cols}, {cols * size, size}, v.data(), owner)
                     : py::array_t<T>({n}, {size}, v.data(), owner);
  a.attr("setflags")(py::arg("write") = false);
  return a;
}

// The getter of a read-only view of the array `member` of an Owner (cols as for view).
template <class Owner, class T>
auto viewer(std::vector<T> Owner::*member, py::ssize_t cols) {
  return [member, cols](const py::object& self) { return view(self.cast<const Owner&>().*member, cols, self); };
}

planebem::Case make_case(const py::object& nodes, const py::object& elements, const py::object& kind,
                         const py::object& value, const py::object& field_points, const py::str& title) {
  planebem::Case c;
  c.title = bytes_of(title);
  c.nodes = reals(nodes, "nodes", -1, 2);
  c.elements = integers(elements, "elements", -1, 2);
  const auto n = static_cast<py::ssize_t>(c.elements.size() / 2);
  c.kind = integers(kind, "kind", n, 0);
  c.value = reals(value, "value", n, 0);
  if (!field_points.is_none()) c.field = reals(field_points, "field_points", -1, 2);
  return c;
}

// The fields of Settings, by the names of input.fmm's records.
constexpr const char* settings_fields[] = {"maxl", "levmx", "nexp", "nloc", "tol", "maxia", "ncellmx",
                                           "nleafmx", "nkrylov", "nwksz", "iprec", "peps", "igrad",
                                           "threads", "fit_capacities"};

bool same_settings(const planebem::Settings& a, const planebem::Settings& b) {
  return a.maxl == b.maxl && a.levmx == b.levmx && a.nexp == b.nexp && a.nloc == b.nloc && a.tol == b.tol &&
         a.maxia == b.maxia && a.ncellmx == b.ncellmx && a.nleafmx == b.nleafmx && a.nkrylov == b.nkrylov &&
         a.nwksz == b.nwksz && a.iprec == b.iprec && a.peps == b.peps && a.igrad == b.igrad &&
         a.threads == b.threads &&
         a.fit_capacities == b.fit_capacities;
}

// The library's Error as planebem.Error(line), with its hint and exit status as attributes.
void translate_error(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const planebem::Error& e) {
    const py::object type = py::module_::import("planebem._planebem").attr("Error");
    const py::object err = type(text(e.what()));
    err.attr("hint") = text(e.hint());
    err.attr("status") = e.status();
    PyErr_SetObject(type.ptr(), err.ptr());
  }
}

planebem::Result solve(const planebem::Case& c, const py::object& settings, const py::object& progress) {
  if (!settings.is_none() && !py::isinstance<planebem::Settings>(settings)) {
    throw py::type_error("solve(): settings must be a planebem.Settings or None");
  }
  const planebem::Settings s = settings.is_none() ? planebem::Settings{} : settings.cast<planebem::Settings>();
  if (!progress.is_none() && PyCallable_Check(progress.ptr()) == 0) {
    throw py::type_error("solve(): progress must be a function of (iteration, estimate) or None");
  }
  // The first exception of the progress step (a pending signal's or the user function's); it
  // stops the solve and is raised again after it.
  std::exception_ptr pending;
  const planebem::Progress step = [&](int iteration, double estimate) {
    const py::gil_scoped_acquire gil;
    try {
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (progress.is_none()) return true;
      const py::object r = progress(iteration, estimate);
      // None (a function that returns nothing) goes on; False stops.
      if (r.is_none()) return true;
      const int truth = PyObject_IsTrue(r.ptr());
      if (truth < 0) throw py::error_already_set();
      return truth == 1;
    } catch (...) {
      pending = std::current_exception();
      return false;
    }
  };
  planebem::Result r;
  {
    const py::gil_scoped_release unlocked;
    r = planebem::solve(c, s, step);
  }
  if (pending) std::rethrow_exception(pending);
  return r;
}

}  // namespace

PYBIND11_MODULE(_planebem, m) {
  m.doc() = "The compiled half of planebem; import planebem instead.";
  m.attr("__version__") = planebem::version();

  const py::object error = py::reinterpret_steal<py::object>(
      PyErr_NewExceptionWithDoc("planebem.Error",
                                "A failure of reading, checking or solving a case. args[0] (and str()) is the "
                                "one line the program prints for it, exactly; hint is the program's advice "
                                "(empty: none) and status its exit status.",
                                PyExc_Exception, nullptr));
  if (!error) throw py::error_already_set();
  m.attr("Error") = error;
  py::register_exception_translator(translate_error);

  m.attr("POTENTIAL") = planebem::potential_prescribed;
  m.attr("FLUX") = planebem::flux_prescribed;
  m.attr("CONVERGED") = planebem::status::converged;
  m.attr("FAILED") = planebem::status::failed;
  m.attr("NOT_CONVERGED") = planebem::status::not_converged;
  m.attr("STOPPED") = planebem::status::stopped;

  py::class_<planebem::Case>(m, "Case", R"(The boundary model, fixed once made.

Case(nodes, elements, kind, value, field_points=None, title="")

nodes         (n, 2) reals: x and y of every node (any length unit)
elements      (n, 2) integers: the first and the second node of every element, 0-based
kind          (n,) integers: 1 (planebem.POTENTIAL) the potential of the element is prescribed,
              2 (planebem.FLUX) its flux (the derivative along the outward normal)
value         (n,) reals: the prescribed potential or flux of every element
field_points  (k, 2) reals: interior points where the potential is wanted (None: none)
title         one line of the report

There are as many nodes as elements; the domain lies to the left of every element (counter-
clockwise outer boundaries, clockwise holes). Arrays of another shape or dtype raise ValueError;
node numbers outside 0..n-1 and kinds other than 1 and 2 raise planebem.Error from solve, with the
program's line. The arrays read back as read-only views.)")
      .def(py::init(&make_case), py::arg("nodes"), py::arg("elements"), py::arg("kind"), py::arg("value"),
           py::arg("field_points") = py::none(), py::arg("title") = py::str(""))
      .def_property_readonly("title", [](const planebem::Case& c) { return text(c.title); })
      .def_property_readonly("nodes", viewer(&planebem::Case::nodes, 2),
                             "(n, 2) float64, read-only")
      .def_property_readonly("elements", viewer(&planebem::Case::elements, 2),
                             "(n, 2) int32, 0-based node numbers, read-only")
      .def_property_readonly("kind", viewer(&planebem::Case::kind, 0),
                             "(n,) int32: 1 potential prescribed, 2 flux prescribed, read-only")
      .def_property_readonly("value", viewer(&planebem::Case::value, 0),
                             "(n,) float64: the prescribed values, read-only")
      .def_property_readonly("field_points", viewer(&planebem::Case::field, 2),
                             "(k, 2) float64, read-only")
      .def_property_readonly("element_count", &planebem::Case::element_count)
      .def_property_readonly("field_count", &planebem::Case::field_count)
      .def("__repr__", [](const planebem::Case& c) {
        return py::str("planebem.Case({!r}, {} elements, {} field points)")
            .format(text(c.title), c.element_count(), c.field_count());
      });

  py::class_<planebem::Settings> settings(m, "Settings", R"(The parameters of a solve.

Settings(**fields): every field of input.fmm by its name there (docs/input.md, docs/parameters.md),
and threads; a field not given keeps its default.

record 1  maxl (most elements in a leaf), levmx (deepest tree level, 2..15), nexp and nloc (terms
          of the multipole and local expansions), tol (GMRES's relative residual)
record 2  maxia, ncellmx, nleafmx, nkrylov, nwksz (0: from the element count)
record 3  iprec (0 the leaf blocks, 1 the hierarchical factorization), peps (its skeleton
          tolerance; 0: from tol), igrad (1: the gradients too, Result.grad_field and
          Result.grad_boundary)
threads   OpenMP threads of the solve (0: OMP_NUM_THREADS or OpenMP's default); the results do
          not depend on it
fit_capacities  True (the default): the capacities of record 2 left at 0 become what the case's
          tree needs, as planebem-mesh chooses them; False: the program's defaults from the
          element count, which a deep tree overflows (read_settings gives False, so that a
          case read from its files runs as the program runs it))");
  settings
      .def(py::init([](const py::kwargs& fields) {
        planebem::Settings s;
        const py::object target = py::cast(&s, py::return_value_policy::reference);
        for (const auto& [key, v] : fields) {
          const std::string name = key.cast<std::string>();
          bool known = false;
          for (const char* f : settings_fields) known = known || name == f;
          if (!known) throw py::type_error("Settings() got an unexpected keyword argument '" + name + "'");
          target.attr(key) = v;
        }
        return s;
      }))
      .def_readwrite("maxl", &planebem::Settings::maxl)
      .def_readwrite("levmx", &planebem::Settings::levmx)
      .def_readwrite("nexp", &planebem::Settings::nexp)
      .def_readwrite("nloc", &planebem::Settings::nloc)
      .def_readwrite("tol", &planebem::Settings::tol)
      .def_readwrite("maxia", &planebem::Settings::maxia)
      .def_readwrite("ncellmx", &planebem::Settings::ncellmx)
      .def_readwrite("nleafmx", &planebem::Settings::nleafmx)
      .def_readwrite("nkrylov", &planebem::Settings::nkrylov)
      .def_readwrite("nwksz", &planebem::Settings::nwksz)
      .def_readwrite("iprec", &planebem::Settings::iprec)
      .def_readwrite("peps", &planebem::Settings::peps)
      .def_readwrite("igrad", &planebem::Settings::igrad)
      .def_readwrite("threads", &planebem::Settings::threads)
      .def_readwrite("fit_capacities", &planebem::Settings::fit_capacities)
      .def("__eq__", [](const planebem::Settings& a, const planebem::Settings& b) { return same_settings(a, b); },
           py::is_operator())
      .def("__repr__", [](const py::object& self) {
        std::string out = "planebem.Settings(";
        for (const char* f : settings_fields) {
          out += (out.back() == '(' ? "" : ", ") + std::string(f) + "=" + py::repr(self.attr(f)).cast<std::string>();
        }
        return out + ")";
      });
  settings.attr("__hash__") = py::none();

  py::class_<planebem::Result>(m, "Result", R"(What a solve gives back.

status      planebem.CONVERGED (0), FAILED (1: a non-finite value or a field point on the boundary;
            the report says which), NOT_CONVERGED (2: the arrays hold GMRES's last approximation)
            or STOPPED (3: the progress function returned False; the arrays are empty)
potential   (n,) float64: the potential of every element, prescribed or solved
flux        (n,) float64: the flux of every element, prescribed or solved
field       (k,) float64: the potential at every field point
grad_field  (k, 2) float64: with Settings(igrad=1), the gradient (du/dx, du/dy) at every field
            point (else (0, 2))
grad_boundary  (n, 2) float64: with Settings(igrad=1), the gradient at every element's midpoint
            (else (0, 2))
history     (iterations + 1,) float64: GMRES's error estimate (relative residual) per iteration
iterations  GMRES iterations made
report      the console text of the program for this case

The arrays are read-only views of the result.)")
      .def_readonly("status", &planebem::Result::status)
      .def_readonly("iterations", &planebem::Result::iterations)
      .def_property_readonly("report", [](const planebem::Result& r) { return text(r.report); })
      .def_property_readonly("potential", viewer(&planebem::Result::potential, 0))
      .def_property_readonly("flux", viewer(&planebem::Result::flux, 0))
      .def_property_readonly("field", viewer(&planebem::Result::field, 0))
      .def_property_readonly("grad_field", viewer(&planebem::Result::grad_field, 2))
      .def_property_readonly("grad_boundary", viewer(&planebem::Result::grad_boundary, 2))
      .def_property_readonly("history", viewer(&planebem::Result::history, 0))
      .def("__repr__", [](const planebem::Result& r) {
        return py::str("planebem.Result(status={}, {} iterations, {} elements, {} field points)")
            .format(r.status, r.iterations, r.potential.size(), r.field.size());
      });

  m.def(
      "read_case",
      [](const std::filesystem::path& folder) {
        const py::gil_scoped_release unlocked;
        return planebem::read_case(folder);
      },
      py::arg("folder"),
      "The Case of folder/input.dat, as the program reads it (node numbers 0-based). Raises "
      "planebem.Error with the program's line.");
  m.def(
      "read_settings",
      [](const std::filesystem::path& folder) {
        const py::gil_scoped_release unlocked;
        return planebem::read_settings(folder);
      },
      py::arg("folder"),
      "The Settings of folder/input.fmm, as the program reads them (threads 0). Raises planebem.Error "
      "with the program's line.");
  m.def("solve", &solve, py::arg("case"), py::arg("settings") = py::none(), py::arg("progress") = py::none(),
        R"(Solves `case` with `settings` (None: Settings()) and returns a Result.

progress(iteration, estimate), when given, is called once per GMRES iteration (0 first, the start
residual) with the error estimate; returning False stops the solve (status STOPPED), any other
value (None too) goes on. The interpreter's lock is free during the solve, so other threads run and
solves on several threads proceed together; it is taken back once per iteration, when Ctrl-C
(KeyboardInterrupt) and an exception raised by progress stop the solve and are raised again.
Raises planebem.Error for a refused case or settings and for a failure that ends a run.)");
  m.def(
      "write_results",
      [](const std::filesystem::path& folder, const planebem::Case& c, const planebem::Result& r) {
        const py::gil_scoped_release unlocked;
        planebem::write_results(folder, c, r);
      },
      py::arg("folder"), py::arg("case"), py::arg("result"),
      "Writes output.dat, phi_boundary.plt, xy.plt and phi_domain.plt of solve(case) in folder, and "
      "grad_domain.plt and grad_boundary.plt when the result holds the gradients: the same bytes as the "
      "program writes (its CPU time line aside). Raises planebem.Error.");
}
