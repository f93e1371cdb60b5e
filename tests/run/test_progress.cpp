// Progress as it happens: the console of a running solve, read through a pipe, shows the
// iteration lines while the program is still working, and output.dat already holds them, so a
// run that is stopped keeps its report so far.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "run_case.hpp"

using namespace planebem::test;

namespace {

// A circle of n elements with the potential prescribed and a tolerance no solve reaches: the
// run iterates through all its restarts (about a second), while its whole console is shorter
// than one stream buffer, so nothing would reach the pipe before the end without flushing.
void write_long_solve(const std::filesystem::path& dir, int n) {
  std::ofstream(dir / "input.fmm") << "30 12 20 20 1e-30\n42 0 0 10 0\n";
  std::ofstream dat(dir / "input.dat");
  dat.precision(17);
  dat << "circle, a solve that does not converge\n" << n << " 0\nnodes\n";
  for (int k = 0; k < n; ++k) {
    const double t = 2 * std::numbers::pi * k / n;
    dat << k + 1 << ' ' << std::cos(t) << ' ' << std::sin(t) << '\n';
  }
  dat << "elements\n";
  for (int k = 0; k < n; ++k) {
    const double t = 2 * std::numbers::pi * (k + 0.5) / n;
    dat << k + 1 << ' ' << k + 1 << ' ' << (k + 1) % n + 1 << " 1 " << std::cos(t) * std::sin(t) << '\n';
  }
}

}  // namespace

TEST(Progress, IterationLineSeenThroughAPipeBeforeTheEnd) {
  const auto dir = fresh_dir("pipe");
  write_long_solve(dir, 8000);
  int fd[2];
  ASSERT_EQ(pipe(fd), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fd[1], STDOUT_FILENO);
    close(fd[0]);
    close(fd[1]);
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("OMP_NUM_THREADS", "2", 1);
    const std::string exe = program();
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fd[1]);
  FILE* in = fdopen(fd[0], "r");
  ASSERT_NE(in, nullptr);
  // The first iteration line: "    0" and two estimates.
  std::string first;
  char buf[512];
  while (std::fgets(buf, sizeof buf, in)) {
    const std::string line(buf);
    if (line.rfind("    0 ", 0) == 0 && line.find("D+") != std::string::npos) {
      first = line;
      break;
    }
  }
  // Stop the run right there: it must still have been running.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  std::fclose(in);
  ASSERT_FALSE(first.empty()) << "no iteration line on the console";
  EXPECT_TRUE(WIFSIGNALED(status)) << "the program had already ended when its first iteration line arrived";
  // The report so far is in output.dat, up to that line at least, and the run was stopped long
  // before its end (a program that writes its console only at the end has finished its report
  // by the time the line arrives).
  const std::string out = read_file(dir / "output.dat");
  EXPECT_NE(out.find(first), std::string::npos) << out;
  EXPECT_EQ(out.find("Total CPU time used"), std::string::npos) << "the run had finished its report";
  EXPECT_NE(out.find("  Number of cells                    ="), std::string::npos) << out;
}
