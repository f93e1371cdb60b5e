// Run-ending failures.
//
// A routine that must end the run (a capacity error, a consistency check, a refused input, an
// unreadable file) throws RunError. The main program catches it, writes `report` to output.dat
// when it is not empty, writes `message` to the console and `hint` (advice on what to change,
// when not empty) to the error stream, and exits with `status`. Nothing else is written after
// it, so the files never look complete when the run failed.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace planebem {

// Exit status of a run: 0 complete and converged, 1 failed, 2 complete but the solver did not
// converge (the result files are written all the same).
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_not_converged = 2;

class RunError : public std::exception {
 public:
  explicit RunError(std::string message, std::string report = {}, int status = exit_failed, std::string hint = {})
      : message_(std::move(message)), report_(std::move(report)), hint_(std::move(hint)), status_(status) {}

  const char* what() const noexcept override { return message_.c_str(); }
  // The one console line of the failure.
  const std::string& message() const { return message_; }
  // A line for output.dat written before the console line (empty: none).
  const std::string& report() const { return report_; }
  int status() const { return status_; }
  // A line for the error stream after the console line (empty: none).
  const std::string& hint() const { return hint_; }

 private:
  std::string message_;
  std::string report_;
  std::string hint_;
  int status_;
};

}  // namespace planebem
