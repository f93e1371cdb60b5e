// GoogleTest under MPI: every process runs every test and prints its own report; the process's
// exit status carries its failures, so the launcher's status fails the test when any process
// failed.
#include <gtest/gtest.h>

#include "base/comm.hpp"

int main(int argc, char** argv) {
  const planebem::MpiSession mpi(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
