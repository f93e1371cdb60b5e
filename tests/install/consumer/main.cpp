// Solves a case from arrays with an installed planebem and checks it against the harmonic
// function it was made from: u = x^2 - y^2 on a circle of radius 0.5, the potential prescribed
// all round, so the flux is 2 (x^2 - y^2) / r. Exit status 0 when the solution agrees.
#include <cmath>
#include <cstdio>
#include <numbers>

#include <planebem/planebem.hpp>

int main() {
  const int n = 256;
  const double r = 0.5;
  planebem::Case c;
  c.title = "consumer: circle, u = x^2 - y^2";
  for (int k = 0; k < n; ++k) {
    const double t = 2 * std::numbers::pi * k / n;
    c.nodes.insert(c.nodes.end(), {r * std::cos(t), r * std::sin(t)});
    c.elements.insert(c.elements.end(), {k, (k + 1) % n});
    const double tm = 2 * std::numbers::pi * (k + 0.5) / n;
    c.kind.push_back(planebem::potential_prescribed);
    c.value.push_back(r * r * std::cos(2 * tm));
  }
  c.field = {0.1, 0.2, -0.2, 0.05};
  planebem::Settings s;
  s.threads = 2;
  planebem::Result res;
  try {
    res = planebem::solve(c, s);
  } catch (const planebem::Error& e) {
    std::printf("solve failed:%s\n", e.what());
    return 1;
  }
  double worst = 0;
  for (int k = 0; k < n; ++k) {
    const double tm = 2 * std::numbers::pi * (k + 0.5) / n;
    worst = std::fmax(worst, std::fabs(res.flux[static_cast<unsigned>(k)] - 2 * r * std::cos(2 * tm)));
  }
  double worst_field = 0;
  for (unsigned j = 0; j < 2; ++j) {
    const double x = c.field[2 * j], y = c.field[2 * j + 1];
    worst_field = std::fmax(worst_field, std::fabs(res.field[j] - (x * x - y * y)));
  }
  std::printf("planebem %s: status %d after %d iterations, flux error %.2e, field error %.2e\n",
              planebem::version().c_str(), res.status, res.iterations, worst, worst_field);
  // An Error crosses the library's boundary as itself.
  bool caught = false;
  try {
    planebem::read_settings("/nonexistent-planebem-folder");
  } catch (const planebem::Error& e) {
    caught = std::string(e.what()) == " Cannot open input file input.fmm";
  }
  return res.status == planebem::status::converged && worst < 1e-2 && worst_field < 1e-3 && caught ? 0 : 1;
}
