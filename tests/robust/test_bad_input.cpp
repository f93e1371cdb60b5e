// Damaged and unusual input files through the real program. Each row edits the unit-square case
// and states what the run must end with: its exit status, the one console line of a refusal,
// and which files exist afterwards and how far they got. A refused run must leave nothing after
// the refusal (the console is output.dat's lines, in order, then the message); a different
// spelling of the same case must give exactly the results of the unedited case; a run that
// completes must write every file to its end, whatever its status.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "bad_input_case.hpp"
#include "run_case.hpp"

using namespace planebem::test;

namespace {

enum class Files {
  none,      // no result file was created (an input file could not be opened)
  partial,   // a refusal: output.dat holds `out_lines` lines, xy.plt `xy_lines`, the rest empty
  same,      // complete, and every result equals the unedited case's
  complete,  // complete (all files written to the end), results of its own
};

struct Row {
  std::string name;
  std::function<void(CaseText&)> edit;
  int status = 1;
  // Refusals: a fragment of the last console line. Complete runs: a fragment of some console
  // line ("" for none).
  std::string message;
  Files files = Files::partial;
  int out_lines = 0;
  int xy_lines = 0;
  std::string title;  // Files::same: the expected title line when the edit changes it
  bool same_boundary = false;  // Files::complete: the boundary solution is the unedited case's
};

// Lines of output.dat that a refusal leaves: none (refused before the title is written); the
// title (refused while the block is laid out); the title, the memory line, its empty line, the
// parameter echo and its empty line (refused while the model is read or the tree is built).
constexpr int at_params = 0, at_title = 1, at_model = 9;
constexpr int nelem = 16;

Row refused(std::string name, std::function<void(CaseText&)> edit, std::string message, int out_lines,
            int xy_lines = 0) {
  return {std::move(name), std::move(edit), 1, std::move(message), Files::partial, out_lines, xy_lines, {}};
}
Row missing(std::string name, std::function<void(CaseText&)> edit, std::string message) {
  return {std::move(name), std::move(edit), 1, std::move(message), Files::none, 0, 0, {}};
}
Row accepted(std::string name, std::function<void(CaseText&)> edit, std::string title = {}) {
  return {std::move(name), std::move(edit), 0, {}, Files::same, 0, 0, std::move(title)};
}
Row complete(std::string name, std::function<void(CaseText&)> edit, int status, std::string message) {
  return {std::move(name), std::move(edit), status, std::move(message), Files::complete, 0, 0, {}};
}

// Edits of one value: line n of input.fmm or input.dat, value k.
auto fmm_value(std::size_t n, std::size_t k, std::string v) {
  return [=](CaseText& c) { c.fmm = set_value(c.fmm, n, k, v); };
}
auto dat_value(std::size_t n, std::size_t k, std::string v) {
  return [=](CaseText& c) { c.dat = set_value(c.dat, n, k, v); };
}
auto dat_cut(std::size_t n) {
  return [=](CaseText& c) { c.dat = first_lines(c.dat, n); };
}
// Applies f to every line of input.dat from line 2 on (the title is text and stays as it is).
auto dat_lines_from_2(std::function<std::string(const std::string&)> f) {
  return [=](CaseText& c) {
    auto l = split_lines(c.dat);
    for (std::size_t i = 1; i < l.size(); ++i) l[i] = f(l[i]);
    c.dat = join_lines(l);
  };
}
auto both(std::function<void(CaseText&)> a, std::function<void(CaseText&)> b) {
  return [=](CaseText& c) {
    a(c);
    b(c);
  };
}

const std::string bad_maxia = " !Specified # of variables maxia";

std::vector<Row> rows() {
  std::vector<Row> t;
  // Accepted spellings of the same case: identical results.
  t.push_back(accepted("FortranDExponents", [](CaseText& c) {
    c.fmm = set_value(c.fmm, 1, 5, "1.0D-8");
    c.dat = replace_all(c.dat, " 0.25", " 2.5D-1");
    c.dat = replace_all(c.dat, " 0.5", " 5.0d-1");
    c.dat = replace_all(c.dat, " 0.75", " 7.5D-01");
    c.dat = replace_all(c.dat, " 1.0", " 1.0D+00");
    c.dat = replace_all(c.dat, " 0.0", " 0D0");
  }));
  t.push_back(accepted("CommasBetweenValues", both([](CaseText& c) { c.fmm = replace_all(c.fmm, " ", ","); },
                                                   dat_lines_from_2([](const std::string& l) {
                                                     return replace_all(l, " ", ",");
                                                   }))));
  t.push_back(accepted("CommasWithBlanks", dat_lines_from_2([](const std::string& l) {
                         return replace_all(l, " ", " , ");
                       })));
  t.push_back(accepted("TabsBetweenValues", both([](CaseText& c) { c.fmm = replace_all(c.fmm, " ", "\t"); },
                                                 dat_lines_from_2([](const std::string& l) {
                                                   return replace_all(l, " ", "\t");
                                                 }))));
  t.push_back(accepted("CrLfLineEnds", [](CaseText& c) {
    c.fmm = replace_all(c.fmm, "\n", "\r\n");
    c.dat = replace_all(c.dat, "\n", "\r\n");
  }));
  t.push_back(accepted("NoNewlineAtTheEnd", [](CaseText& c) {
    c.fmm.pop_back();
    c.dat.pop_back();
  }));
  t.push_back(accepted("RecordsSplitOverLines", [](CaseText& c) {
    c.fmm = set_line(c.fmm, 2, "42 0 0\n16\n0");
    c.dat = set_line(c.dat, 21, "1 1\n2 2\n0.0");
    c.dat = set_line(c.dat, 8, "5 1.0\n0.0");
    c.dat = set_line(c.dat, 2, "16\n3");
  }));
  t.push_back(accepted("RestOfRecordLineIgnored", [](CaseText& c) {
    c.dat = set_line(c.dat, 38, "1 0.5 0.5 7 7 and words");
    c.dat = set_line(c.dat, 21, "1 1 2 2 0.0 9 9.5 x");
    c.dat = set_line(c.dat, 4, "1 0.0 0.0 99 extra words");
    c.dat = set_line(c.dat, 2, "16 3 nelem nfield");
  }));
  t.push_back(accepted("BlankLinesWhereRecordsAreExpected", [](CaseText& c) {
    c.fmm = insert_line(c.fmm, 2, "");
    for (std::size_t n : {38, 21, 4, 2}) c.dat = insert_line(c.dat, n, "   ");
  }));
  t.push_back(accepted("SignsAndNoDecimalPoints", [](CaseText& c) {
    c.fmm = set_value(c.fmm, 1, 1, "+4");
    c.dat = set_line(c.dat, 2, "+16 +3");
    c.dat = replace_all(c.dat, " 1.0", " 1");
    c.dat = replace_all(c.dat, " 0.0", " +0");
  }));
  t.push_back(accepted("RecordNumbersAreIgnored", [](CaseText& c) {
    for (std::size_t n = 4; n <= 19; ++n) c.dat = set_value(c.dat, n, 1, std::to_string(100 - n));
    for (std::size_t n = 21; n <= 36; ++n) c.dat = set_value(c.dat, n, 1, "-1");
    c.dat = set_value(c.dat, 38, 1, "0");
  }));
  t.push_back(accepted("NegativeCapacitiesTakeTheDefaults", [](CaseText& c) {
    c.fmm = set_value(set_value(set_value(c.fmm, 2, 2, "-5"), 2, 3, "-1"), 2, 5, "-100");
  }));
  t.push_back(accepted("MaxiaLargerThanNeeded", fmm_value(2, 1, "1000000")));
  t.push_back(accepted("TextAfterTheLastRecordIgnored", [](CaseText& c) { c.dat += "trailing words\n1 2 x\n\n"; }));
  t.push_back(accepted(
      "LongTitleIsCut", [](CaseText& c) { c.dat = set_line(c.dat, 1, std::string(90, 'T') + "0123456789"); },
      std::string(80, 'T')));
  // Record 3 of input.fmm: absent, blank or iprec 0 all mean the leaf blocks.
  t.push_back(accepted("BlankLinesAfterRecord2", [](CaseText& c) { c.fmm += "\n   \n\t\n"; }));
  t.push_back(accepted("Record3LeafBlocks", [](CaseText& c) { c.fmm += "0 0.0   iprec peps\n"; }));
  t.push_back(accepted("Record3AfterBlankLinesCrLf", [](CaseText& c) {
    c.fmm = replace_all(c.fmm + "\n \n0 1e-6\n", "\n", "\r\n");
  }));
  t.push_back(accepted("EmptyTitle", [](CaseText& c) { c.dat = set_line(c.dat, 1, ""); }, std::string(80, ' ')));

  // Complete runs with results of their own.
  t.push_back(complete("NoFieldPoints", [](CaseText& c) { c.dat = set_line(first_lines(c.dat, 36), 2, "16 0"); },
                       0, ""));
  t.back().same_boundary = true;
  t.push_back(complete("KrylovDimensionZeroTakesTheDefault", fmm_value(2, 4, "0"), 0, ""));
  t.push_back(complete("NotConvergedWritesTheLastApproximation",
                       both(fmm_value(1, 5, "1.0e-30"), fmm_value(2, 4, "1")), 2, " Error indicator from GMRES:"));
  t.push_back(complete("NonFiniteSolution", [](CaseText& c) {
    c.fmm = set_value(set_value(c.fmm, 1, 3, "0"), 1, 4, "0");
    c.dat = thin16("3.0e307");
  }, 1, " Non-finite value in the solution at element"));
  // Found by fuzzing (orders 2044 and 204 ran 15 s): the translations' k! / z0^(k+1) pass the
  // largest real long before such orders, and the run must say so rather than list NaNs.
  t.push_back(complete("ExpansionOrdersPastTheRangeOfReals", both(fmm_value(1, 3, "100"), fmm_value(1, 4, "100")),
                       1, " Non-finite value in the right-hand side at element"));
  t.push_back(complete("NonFiniteRightHandSide", dat_lines_from_2([](const std::string& l) {
                         return replace_all(l, " 1 1.0", " 1 1.0e308");
                       }),
                       1, " Non-finite value in the right-hand side at element"));

  t.push_back(complete("OverlappingElements", [](CaseText& c) {
    // Element 16 runs from the midpoint of element 1 to the far node of element 2: the products
    // meet a kernel evaluated at its singular point and are not finite.
    c.dat = set_line(c.dat, 19, "16 0.125 0.0");
    c.dat = set_line(c.dat, 36, "16 16 3 1 0.0");
  }, 1, " Non-finite error estimate from GMRES"));
  t.push_back(complete("FieldPointOnTheBoundary", [](CaseText& c) { c.dat = set_line(c.dat, 39, "2 0.25 0.0"); },
                       1, "  Field point           2 lies on the boundary: its potential is not defined"));

  // Missing files: nothing is created.
  t.push_back(missing("InputFmmMissing", [](CaseText& c) { c.drop_fmm = true; }, " Cannot open input file input.fmm"));
  t.push_back(missing("InputDatMissing", [](CaseText& c) { c.drop_dat = true; }, " Cannot open input file input.dat"));

  // Files that end too early, at every kind of record.
  t.push_back(refused("FmmEmpty", [](CaseText& c) { c.fmm.clear(); },
                      " Error reading input.fmm, line 1: end of file while reading maxl", at_params));
  t.push_back(refused("FmmRecord1Short", [](CaseText& c) { c.fmm = "4 4 10\n42 0 0 16 0\n"; },
                      " Error reading input.fmm, line 3: end of file while reading maxia", at_params));
  t.push_back(refused("FmmRecord2Missing", [](CaseText& c) { c.fmm = first_lines(c.fmm, 1); },
                      " Error reading input.fmm, line 2: end of file while reading maxia", at_params));
  t.push_back(refused("FmmEndsInsideRecord2", [](CaseText& c) { c.fmm = "4 4 10 10 1.0e-8\n42 0 0"; },
                      "end of file while reading nkrylov", at_params));
  t.push_back(refused("DatEmpty", [](CaseText& c) { c.dat.clear(); },
                      " Error reading input.dat, line 1: end of file where the title was expected", at_params));
  t.push_back(refused("DatTitleOnly", dat_cut(1), " Error reading input.dat, line 2: end of file while reading nelem",
                      at_params));
  t.push_back(refused("DatCountsShort", [](CaseText& c) { c.dat = set_line(c.dat, 2, "16"); },
                      " Error reading input.dat, line 3: cannot read \"Nodes\" as an integer (nfield)", at_params));
  t.push_back(refused("DatEndsAfterCounts", dat_cut(2),
                      " Error reading input.dat, line 3: end of file where the heading before the node records was "
                      "expected",
                      at_model));
  t.push_back(refused("DatEndsInNodes", dat_cut(10),
                      " Error reading input.dat, line 11: end of file while reading node record 8", at_model));
  t.push_back(refused("DatEndsInsideANodeRecord", [](CaseText& c) { c.dat = first_lines(c.dat, 10) + "8 1.0"; },
                      "end of file while reading node record 8", at_model));
  t.push_back(refused("DatEndsBeforeElements", dat_cut(19),
                      " Error reading input.dat, line 20: end of file where the heading before the element records "
                      "was expected",
                      at_model));
  t.push_back(refused("DatEndsInElements", dat_cut(25),
                      " Error reading input.dat, line 26: end of file while reading element record 6", at_model));
  t.push_back(refused("DatEndsInsideAnElementRecord", [](CaseText& c) { c.dat = first_lines(c.dat, 25) + "6 6 7 1"; },
                      "end of file while reading element record 6", at_model));
  t.push_back(refused("DatEndsBeforeFieldPoints", dat_cut(36),
                      " Error reading input.dat, line 37: end of file where the heading before the field point "
                      "records was expected",
                      at_model));
  t.push_back(refused("DatEndsInFieldPoints", dat_cut(38),
                      " Error reading input.dat, line 39: end of file while reading field point record 2", at_model));
  // Lines missing or added in the middle shift the records onto the wrong lines.
  t.push_back(refused("BlankLineBeforeAHeading", [](CaseText& c) { c.dat = insert_line(c.dat, 3, ""); },
                      " Error reading input.dat, line 4: cannot read \"Nodes\" as an integer (node record 1)",
                      at_model));
  t.push_back(refused("HeadingMissing", [](CaseText& c) { c.dat = erase_line(c.dat, 20); },
                      " Error reading input.dat, line 36: cannot read \"Field\" as an integer (element record 16)",
                      at_model));
  t.push_back(refused("NodeRecordMissing", [](CaseText& c) { c.dat = erase_line(c.dat, 19); },
                      " Error reading input.dat, line 19: cannot read \"Elements\" as an integer (node record 16)",
                      at_model));
  t.push_back(refused("NelemSmallerThanTheRecords", dat_value(2, 1, "15"),
                      " Error reading input.dat, line 20: cannot read \"Elements\" as an integer (element record 1)",
                      at_model));
  t.push_back(refused("NelemLargerThanTheRecords", dat_value(2, 1, "17"),
                      " Error reading input.dat, line 20: cannot read \"Elements\" as an integer (node record 17)",
                      at_model));

  // Values that are not numbers of the expected type.
  t.push_back(refused("IntegerIsAWord", fmm_value(1, 1, "four"),
                      " Error reading input.fmm, line 1: cannot read \"four\" as an integer (maxl)", at_params));
  t.push_back(refused("IntegerWithDecimalPoint", fmm_value(1, 2, "4.0"),
                      " Error reading input.fmm, line 1: cannot read \"4.0\" as an integer (levmx)", at_params));
  t.push_back(refused("IntegerWithExponent", dat_value(2, 1, "1e1"),
                      " Error reading input.dat, line 2: cannot read \"1e1\" as an integer (nelem)", at_params));
  t.push_back(refused("IntegerWithTwoSigns", fmm_value(2, 1, "+-42"),
                      " Error reading input.fmm, line 2: cannot read \"+-42\" as an integer (maxia)", at_params));
  t.push_back(refused("RealWithTrailingLetter", fmm_value(1, 5, "1.0e-8x"),
                      " Error reading input.fmm, line 1: cannot read \"1.0e-8x\" as a real number (tol)", at_params));
  t.push_back(refused("RealWithTwoPoints", dat_value(5, 2, "0.2.5"),
                      " Error reading input.dat, line 5: cannot read \"0.2.5\" as a real number (node record 2)",
                      at_model));
  t.push_back(refused("RealWithTwoSigns", dat_value(5, 2, "+-0.25"), "cannot read \"+-0.25\" as a real number",
                      at_model));
  t.push_back(refused("RealNaN", dat_value(6, 3, "nan"), "cannot read \"nan\" as a real number (node record 3)",
                      at_model));
  t.push_back(refused("RealInfinity", dat_value(6, 3, "Infinity"), "cannot read \"Infinity\" as a real number",
                      at_model));
  t.push_back(refused("RealHexadecimal", dat_value(6, 3, "0x1p-2"), "cannot read \"0x1p-2\" as a real number",
                      at_model));
  t.push_back(refused("RealRepeatCount", dat_value(21, 5, "2*0.0"), "cannot read \"2*0.0\" as a real number",
                      at_model));
  t.push_back(refused("TypeCodeIsAWord", dat_value(22, 4, "one"),
                      " Error reading input.dat, line 22: cannot read \"one\" as a real number (element record 2)",
                      at_model));
  t.push_back(refused("EmptyValueBetweenCommas", [](CaseText& c) { c.dat = set_line(c.dat, 21, "1,1,,2,2,0.0"); },
                      " Error reading input.dat, line 21: empty value where element record 1 was expected",
                      at_model));

  // Values outside the 32-bit integers and the doubles.
  t.push_back(refused("IntegerBeyond32Bits", fmm_value(1, 1, "3000000000"),
                      " Error reading input.fmm, line 1: cannot read \"3000000000\" as an integer (maxl)", at_params));
  t.push_back(refused("RealBeyondDouble", dat_value(7, 2, "1e400"),
                      " Error reading input.dat, line 7: cannot read \"1e400\" as a real number (node record 4)",
                      at_model));

  // Record 3 of input.fmm refused like the others: one line naming the file and the line.
  for (const char* v : {"2", "-1", "10"})
    t.push_back(refused(std::string("Iprec") + (v[0] == '-' ? "Negative" : v), [v](CaseText& c) {
      c.fmm += std::string(v) + " 1e-4\n";
    }, std::string(" input.fmm, line 3, record 3: iprec = ") + v + " must be 0 (leaf blocks) or 1", at_params));
  t.push_back(refused("IprecAfterBlankLines", [](CaseText& c) { c.fmm += "\n\n3 0\n"; },
                      " input.fmm, line 5, record 3: iprec = 3 must be", at_params));
  t.push_back(refused("IprecIsAWord", [](CaseText& c) { c.fmm += "one 1e-4\n"; },
                      " Error reading input.fmm, line 3: cannot read \"one\" as an integer (iprec)", at_params));
  t.push_back(refused("PepsIsAWord", [](CaseText& c) { c.fmm += "0 tight\n"; },
                      " Error reading input.fmm, line 3: cannot read \"tight\" as a real number (peps)", at_params));
  t.push_back(refused("Record3WithoutPeps", [](CaseText& c) { c.fmm += "0\n"; },
                      " Error reading input.fmm, line 4: end of file while reading peps", at_params));
  // The hierarchical factorization, peps <= 0 taking its default: a complete run.
  t.push_back(complete("IprecOneSolves", [](CaseText& c) { c.fmm += "1 -1\n"; }, 0, ""));

  // Parameters outside the model.
  t.push_back(refused("MaxlZeroWithDefaultCapacities", fmm_value(1, 1, "0"),
                      " input.fmm, record 1: maxl = 0 must be at least 1", at_params));
  t.push_back(refused("MaxlNegative", fmm_value(1, 1, "-3"), " input.fmm, record 1: maxl = -3 must be at least 1",
                      at_params));
  for (const char* lev : {"0", "1", "16", "-2"})
    t.push_back(refused(std::string("Levmx") + (lev[0] == '-' ? "Negative" : lev), fmm_value(1, 2, lev),
                        std::string(" input.fmm, record 1: levmx = ") + lev + " must be between 2 and 15", at_params));
  t.push_back(refused("NexpNegative", fmm_value(1, 3, "-1"), " input.fmm, record 1: nexp = -1 must not be negative",
                      at_params));
  t.push_back(refused("NlocNegative", fmm_value(1, 4, "-1"), " input.fmm, record 1: nloc = -1 must not be negative",
                      at_params));
  t.push_back(refused("TolNegative", fmm_value(1, 5, "-1e-8"), " input.fmm, record 1: tol = ", at_params));
  t.push_back(refused("NelemZero", dat_value(2, 1, "0"), " input.dat, line 2: nelem = 0 must be at least 1",
                      at_params));
  t.push_back(refused("NelemNegative", dat_value(2, 1, "-16"), " input.dat, line 2: nelem = -16 must be at least 1",
                      at_params));
  t.push_back(refused("NfieldNegative", dat_value(2, 2, "-1"), " input.dat, line 2: nfield = -1 must not be negative",
                      at_params));
  t.push_back(refused("Maxia41", fmm_value(2, 1, "41"), bad_maxia + "          41is too small", at_title));
  t.push_back(refused("MaxiaZero", fmm_value(2, 1, "0"), bad_maxia + "           0is too small", at_title));
  t.push_back(refused("MaxiaNegative", fmm_value(2, 1, "-7"), bad_maxia + "          -7is too small", at_title));

  // Lengths are 64-bit: what passes 2^31 - 1 is refused only where coordinates are indexed in
  // 32 bits, where a product would overflow, or beyond the largest block; integers of the files
  // keep their formats (32-bit, nwksz 64-bit).
  t.push_back(refused("NelemBeyond32BitLengths", dat_value(2, 1, "2000000000"),
                      " input.dat, line 2: 2 * nelem = 4000000000 exceeds 2147483647", at_title));
  t.push_back(refused("NfieldBeyond32BitLengths", dat_value(2, 2, "1500000000"),
                      " input.dat, line 2: 2 * nfield = 3000000000 exceeds 2147483647", at_title));
  t.push_back(refused("KrylovWorkBeyond64Bits", fmm_value(2, 4, "2147483647"),
                      " input.fmm, record 2: the GMRES work length nelem * (nkrylov + 6) + nkrylov * (nkrylov + 3) + 1"
                      " exceeds 576460752303423487",
                      at_title));
  t.push_back(refused("ExpansionsBeyondTheLargestBlock", both(fmm_value(1, 3, "1000000000"), fmm_value(2, 2, "1000000000")),
                      " The workspace is too large: slot 7 would end beyond unit 576460752303423487 of 16 bytes", at_title));
  t.push_back(refused("DefaultBlockStoreBeyond64Bits", both(fmm_value(1, 1, "2000000000"), fmm_value(2, 3, "100000")),
                      " input.fmm, record 2: the default nwksz = maxl * maxl * nleafmx exceeds 576460752303423487",
                      at_title));
  t.push_back(refused("NwkszBeyondTheLargestBlock", fmm_value(2, 5, "9223372036854775807"),
                      " The workspace is too large: slot 38 would end beyond unit", at_title));
  t.push_back(refused("NwkszBeyond64Bits", fmm_value(2, 5, "9223372036854775808"),
                      " Error reading input.fmm, line 2: cannot read \"9223372036854775808\" as an integer (nwksz)",
                      at_params));
  t.push_back(refused("NcellmxBeyond32Bits", fmm_value(2, 2, "2147483648"),
                      " Error reading input.fmm, line 2: cannot read \"2147483648\" as an integer (ncellmx)", at_params));
  // With iprec 1 no leaf block is reserved: record 2's nwksz is not read into the layout.
  t.push_back(complete("NwkszUnusedWithIprecOne",
                       [](CaseText& c) { c.fmm = set_value(c.fmm, 2, 5, "9223372036854775807") + "1 -1\n"; }, 0, ""));

  // Model input outside the model.
  t.push_back(refused("NodeNumberZero", dat_value(21, 2, "0"),
                      " input.dat, line 21, element record 1: node number 0 is outside 1..16", at_model));
  t.push_back(refused("NodeNumberAboveNelem", dat_value(36, 3, "17"),
                      " input.dat, line 36, element record 16: node number 17 is outside 1..16", at_model));
  t.push_back(refused("NodeNumberNegative", dat_value(30, 3, "-2"), "element record 10: node number -2 is outside",
                      at_model));
  t.push_back(refused("ZeroLengthElement", dat_value(23, 3, "3"), " input.dat, element record 3: zero length",
                      at_model));
  t.push_back(refused("TwoNodesAtOnePlace", [](CaseText& c) { c.dat = set_line(c.dat, 7, "4 0.5 0.0"); },
                      " input.dat, element record 3: zero length", at_model));
  for (const char* code : {"0", "3", "1.5", "-1"})
    t.push_back(refused(std::string("TypeCode") + (code[0] == '-' ? "Negative" : code[1] == '.' ? "OneAndAHalf" : code),
                        dat_value(24, 4, code),
                        std::string(" input.dat, line 24, element record 4: type code ") + code + " is neither 1",
                        at_model));

  // Tree capacities too small: the message ends the run before the tree summary.
  t.push_back(refused("NcellmxTooSmall", fmm_value(2, 2, "3"), " ncellmx error", at_model, nelem));
  t.push_back(refused("NleafmxTooSmall", fmm_value(2, 3, "1"), " nleafmx error", at_model, nelem));
  t.push_back(refused("NwkszTooSmall", fmm_value(2, 5, "1"), " nwksz error", at_model, nelem));

  return t;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class BadInput : public ::testing::TestWithParam<Row> {};

// Runs a case on one thread (the results do not depend on the number of threads; that is
// tested on its own).
RunResult run_one(const CaseText& c, const std::string& tag) {
  const auto dir = fresh_dir(tag);
  if (!c.drop_fmm) std::ofstream(dir / "input.fmm", std::ios::binary) << c.fmm;
  if (!c.drop_dat) std::ofstream(dir / "input.dat", std::ios::binary) << c.dat;
  return run_under(dir, "OMP_NUM_THREADS=1 ");
}

// The unedited case, run once per test process.
const RunResult& base_run() {
  static const RunResult base = run_one(square16(), "base");
  return base;
}

std::string without_cpu_line(const std::vector<std::string>& lines, bool skip_title) {
  std::string s;
  for (std::size_t i = skip_title ? 1 : 0; i < lines.size(); ++i)
    if (lines[i].rfind("  Total CPU time used =", 0) != 0) s += lines[i] + "\n";
  return s;
}

// The counts after the title of input.dat, however the edit spelled them.
std::pair<int, int> counts(const CaseText& c) {
  std::string rest = c.dat.substr(c.dat.find('\n') + 1);
  for (char& ch : rest)
    if (ch == ',' || ch == '\t' || ch == '\r') ch = ' ';
  std::istringstream in(rest);
  int ne = 0, nf = 0;
  in >> ne >> nf;
  return {ne, nf};
}

void expect_complete(const RunResult& r, const CaseText& c) {
  const auto [ne, nf] = counts(c);
  const auto out = lines_of(r.file("output.dat"));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().rfind("  Total CPU time used =", 0), 0u) << out.back();
  const auto phib = lines_of(r.file("phi_boundary.plt"));
  ASSERT_EQ(phib.size(), static_cast<std::size_t>(ne));
  // The listing in output.dat ends two lines before the end (empty line, CPU time).
  ASSERT_GE(out.size(), phib.size() + 3);
  for (std::size_t e = 0; e < phib.size(); ++e) EXPECT_EQ(out[out.size() - 2 - phib.size() + e], phib[e]);
  EXPECT_EQ(lines_of(r.file("xy.plt")).size(), static_cast<std::size_t>(ne));
  EXPECT_EQ(lines_of(r.file("phi_domain.plt")).size(), static_cast<std::size_t>(nf));
}

TEST_P(BadInput, EndsAsStated) {
  const Row& row = GetParam();
  const RunResult& base = base_run();
  ASSERT_EQ(base.status, 0) << base.console;
  CaseText c = square16();
  row.edit(c);
  const RunResult r = run_one(c, "run");
  EXPECT_EQ(r.status, row.status) << r.console;
  const auto con = lines_of(r.console);
  const char* results[] = {"output.dat", "phi_boundary.plt", "xy.plt", "phi_domain.plt"};

  switch (row.files) {
    case Files::none:
      ASSERT_EQ(con.size(), 1u) << r.console;
      EXPECT_EQ(con[0], row.message);
      for (const char* f : results) EXPECT_FALSE(r.has(f)) << f;
      break;
    case Files::partial: {
      // The refusal is the last console line and appears once; before it the console holds
      // exactly the lines of output.dat.
      ASSERT_FALSE(con.empty());
      EXPECT_NE(con.back().find(row.message), std::string::npos) << "last console line: " << con.back();
      EXPECT_EQ(con.back().rfind(' ', 0), 0u) << "a console line begins with a blank";
      for (const char* f : results) EXPECT_TRUE(r.has(f)) << f;
      const auto out = lines_of(r.file("output.dat"));
      EXPECT_EQ(out.size(), static_cast<std::size_t>(row.out_lines)) << r.file("output.dat");
      EXPECT_EQ(std::vector<std::string>(con.begin(), con.end() - 1), out) << r.console;
      EXPECT_EQ(lines_of(r.file("xy.plt")).size(), static_cast<std::size_t>(row.xy_lines));
      EXPECT_EQ(r.file("phi_boundary.plt"), "");
      EXPECT_EQ(r.file("phi_domain.plt"), "");
      break;
    }
    case Files::same: {
      expect_complete(r, c);
      const auto out = lines_of(r.file("output.dat"));
      const auto want = lines_of(base.file("output.dat"));
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out[0], row.title.empty() ? want[0] : row.title);
      EXPECT_EQ(without_cpu_line(out, true), without_cpu_line(want, true));
      for (const char* f : {"phi_boundary.plt", "xy.plt", "phi_domain.plt"})
        EXPECT_EQ(r.file(f), base.file(f)) << f;
      break;
    }
    case Files::complete: {
      expect_complete(r, c);
      if (!row.message.empty()) {
        EXPECT_NE(r.console.find(row.message), std::string::npos) << r.console;
      }
      if (row.status == 2) {
        EXPECT_EQ(r.file("output.dat").find(" Error indicator from GMRES:           0"), std::string::npos);
      }
      if (row.same_boundary) {
        EXPECT_EQ(r.file("phi_boundary.plt"), base.file("phi_boundary.plt"));
      }
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
