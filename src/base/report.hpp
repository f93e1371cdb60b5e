// The two report destinations of a run: output.dat and the console.
//
// Most report lines go first to output.dat and then, as the same line, to the console (both);
// the parameter echo goes to the console first (console_first); the solver announcement and the
// error messages go to the console only, the solution listing to output.dat only.
#pragma once

#include <ostream>
#include <string_view>

namespace planebem {

class Report {
 public:
  Report(std::ostream& file, std::ostream& console) : file_(&file), console_(&console) {}

  void both(std::string_view line) {
    file(line);
    console(line);
  }
  void console_first(std::string_view line) {
    console(line);
    file(line);
  }
  void file(std::string_view line) { *file_ << line << '\n'; }
  void console(std::string_view line) { *console_ << line << '\n'; }

  std::ostream& file_stream() { return *file_; }
  std::ostream& console_stream() { return *console_; }

 private:
  std::ostream* file_;
  std::ostream* console_;
};

}  // namespace planebem
