/*
 * Writes small models to a temporary input.dat, runs READ_MODEL on them and compares what lands in
 * the workspace, the echo and the midpoint file with values worked out by hand. A fixture first
 * sizes and lays out the block from the model's counts, so that the reader finds its scalars and
 * array space ready, and then hands back the refusal message, empty when the model is accepted.
 * Refusals are checked by their text and by their order in the file, at one and four threads. The
 * last test needs no workspace: it calls choose_frame directly on coordinate lists.
 */
#include <gtest/gtest.h>

#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/error.hpp"
#include "run/run.hpp"

using namespace planebem;

namespace {

// A laid-out workspace for a model of `nelem` elements and `nfield` field points, with the
// scalar parameters stored, and the text of input.dat from line 3 on in a file.
struct ModelFixture {
  RunParams p;
  std::unique_ptr<Workspace> w;
  std::string path;

  // The steps depend on each other: the counts and limits go in first, defaults and derived
  // lengths complete them, the layout is computed from the result, and the scalars are stored once
  // the workspace exists. `body` must hold the records that the two counts promise, unless a
  // refusal is wanted.
  ModelFixture(int nelem, int nfield, const std::string& body) {
    p.nelem = nelem;
    p.nfield = nfield;
    p.maxl = 4;
    p.levmx = 10;
    p.nexp = p.nloc = 10;
    p.tol = 1e-6;
    p.maxia = 42;
    p.nkrylov = 10;
    apply_defaults(p);
    derive_lengths(p);
    BlockLayout lay = lay_out_block(p);
    w = std::make_unique<Workspace>(std::move(lay.ia), lay.m);
    store_scalars(p, w->view());
    // One file per test and process: ctest runs the tests of this program at the same time, and
    // other builds on the machine run theirs.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path = (std::filesystem::temp_directory_path() /
            ("planebem_model_" + std::string(info->name()) + "_" + std::to_string(::getpid()) + ".dat"))
               .string();
    std::ofstream(path) << "title\n" << nelem << " " << nfield << "\n" << body;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor. Removal
  // here also lets a test build fixtures one after another in a loop under the same path.
  ~ModelFixture() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  // A copy would hold the same path, and the first of the two destroyed would remove the file the
  // other still reads.
  ModelFixture(const ModelFixture&) = delete;
  ModelFixture& operator=(const ModelFixture&) = delete;

  // Runs READ_MODEL; returns the RunError message or "".
  std::string read(std::ostringstream& file, std::ostringstream& console, std::ostringstream& xy,
                   const PrecChoice& prec = {}, std::size_t piece_bytes = 0) {
    FreeReader dat(path, "input.dat");
    if (piece_bytes > 0) dat.set_piece_bytes(piece_bytes);
    dat.read({});
    dat.read({});
    Report rep(file, console);
    try {
      READ_MODEL(dat, w->view(), rep, xy, prec);
    } catch (const RunError& e) {
      return e.message();
    }
    return "";
  }
};

// Counter-clockwise from the origin: flux 0 on the bottom and top, potential 1 on the right and 0
// on the left.
const std::string unit_square =
    "nodes\n1 0 0\n2 1 0\n3 1 1\n4 0 1\nelements\n1 1 2 2 0.\n2 2 3 1 1.\n3 3 4 2 0\n4 4 1 1 0\n";

}  // namespace

TEST(ReadModel, UnitSquareGeometryEchoAndMidpoints) {
  ModelFixture f(4, 0, unit_square);
  std::ostringstream file, console, xy;
  ASSERT_EQ(f.read(file, console, xy), "");
  const WorkspaceView v = f.w->view();
  const std::vector<double> xym = {0.5, 0, 1, 0.5, 0.5, 1, 0, 0.5};
  // For a side (dx, dy) of length 1 the normal is (dy, -dx): the bottom side (1, 0) gives (0, -1),
  // outward. These values and the midpoints are exact in binary, hence the exact comparison.
  const std::vector<double> vnorm = {0, -1, 1, 0, 0, 1, -1, 0};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(v.xym()[i], xym[i]) << i;
    EXPECT_EQ(v.vnorm()[i], vnorm[i]) << i;
  }
  // The midpoints span 0 to 1 on both axes, and the frame is 1.05 times that span about its
  // middle: 0.5 ± 0.525.
  EXPECT_NEAR(v.xmin(), -0.025, 1e-15);
  EXPECT_NEAR(v.ymin(), -0.025, 1e-15);
  EXPECT_NEAR(v.xmax(), 1.025, 1e-15);
  EXPECT_NEAR(v.ymax(), 1.025, 1e-15);
  // bc holds a type and a value per element, so entries 2 and 3 belong to the second element.
  EXPECT_EQ(v.bc()[2], 1.0);
  EXPECT_EQ(v.bc()[3], 1.0);
  const std::string echo =
      "  Total number of elements           =           4\n"
      "  Max. number of elements in a leaf  =           4\n"
      "  Max. number of tree levels         =          10\n"
      "  Number of terms used in expansions =          10\n"
      "  Tolerance for convergence          =   0.100D-05\n"
      "\n";
  EXPECT_EQ(console.str(), echo);
  EXPECT_EQ(file.str(), echo);
  std::istringstream lines(xy.str());
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    // A blank line would leave -1, which is no midpoint coordinate here, and so fail the
    // comparison.
    double x = -1, y = -1;
    std::istringstream(line) >> x >> y;
    EXPECT_EQ(x, xym[2 * n]);
    EXPECT_EQ(y, xym[2 * n + 1]);
    ++n;
  }
  EXPECT_EQ(n, 4);
}

TEST(ReadModel, HierarchicalPreconditionerEchoLine) {
  ModelFixture f(4, 0, unit_square);
  std::ostringstream file, console, xy;
  ASSERT_EQ(f.read(file, console, xy, PrecChoice{1, 1e-10}), "");
  const std::string tail =
      "  Tolerance for convergence          =   0.100D-05\n"
      "  Hierarchical precond., tolerance   =   0.100D-09\n"
      "\n";
  const std::string echo = console.str();
  // Guards the subtraction below, which is unsigned and would wrap on an echo shorter than the
  // tail.
  ASSERT_GE(echo.size(), tail.size());
  EXPECT_EQ(echo.substr(echo.size() - tail.size()), tail);
  EXPECT_EQ(file.str(), echo);
}

TEST(ReadModel, RecordNumbersIgnoredAndRectangleSquare) {
  // Nodes numbered 7, 3, 5, 9 in the file are nodes 1..4; midpoints span 4 in x and 1 in y.
  ModelFixture f(4, 1,
                 "nodes\n7 0 0\n3 4 0\n5 4 1\n9 0 1\nelements\n1 1 2 2 0\n2 2 3 2 0\n3 3 4 2 0\n4 4 1 2 0\n"
                 "field\n1 2 0.5\n");
  std::ostringstream file, console, xy;
  ASSERT_EQ(f.read(file, console, xy), "");
  const WorkspaceView v = f.w->view();
  EXPECT_EQ(v.xyn()[2], 4.0);
  // The larger span sets both sides: 4 × 1.05 = 4.2. The middle (2, 0.5) is kept, so x runs from
  // -0.1 to 4.1 and y from -1.6 to 2.6, and the limits add up to 4 and 1.
  EXPECT_DOUBLE_EQ(v.xmax() - v.xmin(), 4.2);
  EXPECT_DOUBLE_EQ(v.ymax() - v.ymin(), 4.2);
  EXPECT_DOUBLE_EQ(v.xmin() + v.xmax(), 4.0);
  EXPECT_DOUBLE_EQ(v.ymin() + v.ymax(), 1.0);
  EXPECT_EQ(v.xyf()[0], 2.0);
  EXPECT_EQ(v.xyf()[1], 0.5);
}

TEST(ReadModel, ClockwiseElementsGetInwardNormals) {
  // The first element runs from (0, 0) to (0, 1), so (dy, -dx) is (1, 0): the normal follows the
  // node order and is not turned outward.
  ModelFixture f(4, 0, "nodes\n1 0 0\n2 0 1\n3 1 1\n4 1 0\nelements\n1 1 2 2 0\n2 2 3 2 0\n3 3 4 2 0\n4 4 1 2 0\n");
  std::ostringstream file, console, xy;
  ASSERT_EQ(f.read(file, console, xy), "");
  EXPECT_EQ(f.w->view().vnorm()[0], 1.0);  // left side, normal pointing into the square
}

TEST(ReadModel, RefusedRecords) {
  struct Case {
    const char* elements;
    const char* want;
  };
  const Case cases[] = {
      {"1 1 5 2 0\n2 2 3 2 0\n3 3 4 2 0\n4 4 1 2 0\n", "element record 1: node number 5 is outside 1..4"},
      {"1 1 2 2 0\n2 0 3 2 0\n3 3 4 2 0\n4 4 1 2 0\n", "element record 2: node number 0 is outside 1..4"},
      {"1 1 2 2 0\n2 2 3 3 0\n3 3 4 2 0\n4 4 1 2 0\n", "element record 2: type code 3 is neither 1"},
      {"1 1 2 2 0\n2 2 3 0 0\n3 3 4 2 0\n4 4 1 2 0\n", "element record 2: type code 0 is neither 1"},
      {"1 1 2 2 0\n2 2 2 2 0\n3 3 4 2 0\n4 4 1 2 0\n", "element record 2: zero length (nodes 2 and 2"},
      {"1 1 2 2 0\n2 2 3 2 0\n3 3 4 2 0\n", "end of file while reading element record 4"},
      {"1 1 2 2 0\n2 2 3 2 x\n3 3 4 2 0\n4 4 1 2 0\n", "line 10: cannot read \"x\" as a real number"},
  };
  for (const auto& c : cases) {
    ModelFixture f(4, 0, std::string("nodes\n1 0 0\n2 1 0\n3 1 1\n4 0 1\nelements\n") + c.elements);
    std::ostringstream file, console, xy;
    const std::string msg = f.read(file, console, xy);
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    EXPECT_NE(msg.find("input.dat"), std::string::npos) << msg;
  }
}

// A section's records are parsed on all threads, yet the run stops at the first refused record in
// file order, with its line, whichever kind of refusal comes first and wherever the pieces of
// the threads begin.
TEST(ReadModel, FirstRefusalInFileOrderAtAnyThreadCount) {
  const int n = 2000;
  // Records count from 1, so a 0 for a position means no bad record of that kind.
  const auto model = [&](int bad_node_at, int bad_value_at, int bad_point_at) {
    std::string t = "nodes\n";
    for (int i = 1; i <= n; ++i) {
      const double a = 6.283185307179586 * i / n;
      // Six decimals are enough: neighbouring nodes are about 0.003 apart, so none coincide and no
      // element is refused for zero length.
      t += std::to_string(i) + " " + std::to_string(std::cos(a)) + " " + std::to_string(std::sin(a)) + "\n";
    }
    t += "elements\n";
    for (int e = 1; e <= n; ++e) {
      const int b = e == bad_node_at ? n + 1 : e % n + 1;
      t += std::to_string(e) + " " + std::to_string(e) + " " + std::to_string(b) + " 2 " +
           (e == bad_value_at ? "0.5.1" : "0.25") + "\n";
    }
    t += "field points\n";
    for (int j = 1; j <= 3; ++j) t += std::to_string(j) + (j == bad_point_at ? " 0 x\n" : " 0 0\n");
    return t;
  };
  const auto line_of = [&](int e) { return std::to_string(n + 4 + e); };
  struct Case {
    std::string body, want;
  };
  // The first two cases swap a bad node number and an unreadable value, so neither kind of refusal
  // may win by being checked earlier; the bad field point in both must stay unreported.
  const Case cases[] = {
      {model(1500, 1700, 2),
       " input.dat, line " + line_of(1500) + ", element record 1500: node number 2001 is outside 1..2000"},
      {model(1700, 1500, 2), " Error reading input.dat, line " + line_of(1500) +
                                 ": cannot read \"0.5.1\" as a real number (element record 1500)"},
      {model(0, 0, 2), " Error reading input.dat, line " + std::to_string(2 * n + 7) +
                           ": cannot read \"x\" as a real number (field point record 2)"},
      {model(0, 0, 0), ""},
  };
  for (const Case& c : cases)
    for (int threads : {1, 4})
      for (std::size_t piece : {std::size_t{0}, std::size_t{300}}) {
        // Piece size 0 keeps the reader's own setting; 300 bytes hold about a dozen records, so
        // piece borders fall all through the node and element sections.
        ModelFixture f(n, 3, c.body);
        std::ostringstream file, console, xy;
        // The thread count is global to the process and is put back for the tests that follow.
        const int saved = omp_get_max_threads();
        omp_set_num_threads(threads);
        const std::string msg = f.read(file, console, xy, {}, piece);
        omp_set_num_threads(saved);
        EXPECT_EQ(msg, c.want) << threads << " threads, pieces of " << piece << " bytes";
      }
}

// The frame's origin: per axis the middle of the nodes' range on a grid of the power of two at or
// above four times the larger extent, kept only when every node and field point moves exactly.
TEST(ReadModel, FrameOriginOnAPowerOfTwoGrid) {
  struct Case {
    const char* what;
    std::vector<double> xyn, xyf;
    double x0, y0;
  };
  // Worked for extent 3: 1001.5 / 16 = 62.6 rounds to 63, giving 1008, while 8 / 16 = 0.5 ties to
  // 0. Each axis is decided alone when a move would round, but one infinite x keeps y in place
  // too.
  const Case cases[] = {
      {"unit square: near the origin, not moved", {0, 0, 1, 0, 1, 1, 0, 1}, {}, 0, 0},
      {"extent 4 at (1e5, -3e5): grid 32", {1e5 - 2, -3e5 - 1, 1e5 + 2, -3e5 + 1}, {}, 1e5, -3e5},
      {"extent 3, grid 16: the middles 1001.5 and 8 round to 1008 and 0 (to even)", {1000, 7, 1003, 9}, {}, 1008, 0},
      // Extent 1, grid 8: y's middle 4.1 rounds to 8, but 3.6 - 8 needs a bit below 3.6's last.
      {"a node the move would round: that axis stays", {1e5, 3.6, 1e5 + 1, 4.6}, {}, 1e5, 0},
      {"a field point the move would round: that axis stays", {1e5, 500, 1e5 + 1, 501}, {0.1, 500.5}, 0, 504},
      {"a node that is not finite: no move", {1e5, 1e5, INFINITY, 1e5 + 1}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    const Frame f = choose_frame(c.xyn, c.xyf);
    EXPECT_EQ(f.x0, c.x0) << c.what;
    EXPECT_EQ(f.y0, c.y0) << c.what;
  }
}
