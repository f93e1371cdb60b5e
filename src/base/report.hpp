// The two report destinations of a run: output.dat and the console.
//
// Most report lines go first to output.dat and then, as the same line, to the console (both);
// the parameter echo goes to the console first (console_first); the solver announcement and the
// error messages go to the console only, the solution listing to output.dat only.
//
// Progress is visible as it happens: every console line is flushed when written, and output.dat
// with it, so the file is never behind the console and a run that is stopped keeps its report so
// far. Lines for output.dat alone (the solution listing) are not flushed one by one; the driver
// calls flush() at the end of such a phase.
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
    file_->flush();
  }
  void file(std::string_view line) { *file_ << line << '\n'; }
  void console(std::string_view line) {
    *console_ << line << '\n';
    flush();
  }
  void flush() {
    file_->flush();
    console_->flush();
  }

  std::ostream& file_stream() { return *file_; }
  std::ostream& console_stream() { return *console_; }

 private:
  std::ostream* file_;
  std::ostream* console_;
};

}  // namespace planebem
