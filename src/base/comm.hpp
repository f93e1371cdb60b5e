// The processes of a run and what they exchange: a thin layer over MPI, written once for both
// builds. Without MPI (or in a process that no MPI launcher started) a communicator is the one
// process, rank 0 of 1, and every exchange is a copy or nothing.
//
//   MpiSession          starts MPI for the program when an MPI launcher started it, and ends it
//   mpi_built           whether this build has MPI
//   Comm                a group of processes: rank, size and the collective operations below
//   Comm::world         every process of the launch (the one process when MPI is not running)
//   broadcast           root's values copied to every process (doubles, 64-bit integers, bytes)
//   all_gather_v        each process's values, concatenated in rank order, on every process
//   all_to_all_v        each process's values for each other, delivered in rank order
//   send, recv          point-to-point doubles or bytes, in the order they are posted
//   sum_in_rank_order   one double per process, added in rank order, the same bits everywhere
//   max                 the largest of one integer per process
//   abort_with_line     the last resort: one console line, then every process ends
//
// Every operation but rank, size, send, recv and abort_with_line is collective: every process
// of the communicator calls it, in the same order, with the same root and counts. None allocates
// beyond what MPI itself does. Counts of one call are below 2^31 entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace planebem {

// Whether the program was built with MPI (PLANEBEM_MPI).
bool mpi_built();

// MPI for the life of the program: MPI_Init_thread (funneled: only the thread that started it
// communicates, never from inside a parallel region) when the process was started by an MPI
// launcher (mpirun, mpiexec, srun with a PMI plugin), MPI_Finalize when the session ends. A
// process started by hand runs without MPI, as the one process of its run. One per program; the
// library's callers hold their own.
class MpiSession {
 public:
  MpiSession(int& argc, char**& argv);
  ~MpiSession();
  MpiSession(const MpiSession&) = delete;
  MpiSession& operator=(const MpiSession&) = delete;

  bool active() const { return active_; }
  // The number of processes the launcher started and this one's place among them: from MPI
  // when it is active, otherwise from the launcher's environment (1 and 0 for a process started
  // by hand). A build without MPI started as several copies sees more than one here and nothing
  // more: the copies cannot work together.
  int launched() const { return launched_; }
  int launch_rank() const { return launch_rank_; }

 private:
  bool active_ = false;
  int launched_ = 1;
  int launch_rank_ = 0;
};

class Comm {
 public:
  // The one process: rank 0 of 1.
  Comm() = default;

  // MPI_COMM_WORLD when MPI is running in this process, otherwise the one process.
  static Comm world();

  int rank() const { return rank_; }
  int size() const { return size_; }

  void broadcast(std::span<double> v, int root) const;
  void broadcast(std::span<std::int64_t> v, int root) const;
  void broadcast(std::span<char> v, int root) const;

  // all = mine of rank 0, then mine of rank 1, ...; counts (size()) holds every rank's
  // mine.size(), all the sum of the counts.
  void all_gather_v(std::span<const double> mine, std::span<double> all, std::span<const int> counts) const;
  void all_gather_v(std::span<const std::int64_t> mine, std::span<std::int64_t> all,
                    std::span<const int> counts) const;
  void all_gather_v(std::span<const int> mine, std::span<int> all, std::span<const int> counts) const;

  // recv = what every rank sent this one, in rank order; send holds this rank's values for rank
  // 0, then for rank 1, ...: send_counts[q] of them for rank q, recv_counts[q] from rank q.
  void all_to_all_v(std::span<const double> send, std::span<const int> send_counts, std::span<double> recv,
                    std::span<const int> recv_counts) const;
  void all_to_all_v(std::span<const std::int64_t> send, std::span<const int> send_counts,
                    std::span<std::int64_t> recv, std::span<const int> recv_counts) const;
  // Every rank's count for every other: in[q] = what rank q gave for this rank in its out.
  void all_to_all(std::span<const int> out, std::span<int> in) const;

  // Messages between two ranks arrive in the order they were sent (tag 0 for all of them).
  void send(std::span<const double> v, int to) const;
  void recv(std::span<double> v, int from) const;
  // Bytes: recv takes a message of at most v.size() bytes (a longer one is an error) and
  // returns its length.
  void send(std::span<const char> v, int to) const;
  std::size_t recv(std::span<char> v, int from) const;

  double sum_in_rank_order(double part) const;
  int max(int v) const;

  // Writes line to the console (stdout) and ends every process of the communicator with
  // `status`. For a failure found by one process only, where the others cannot be told in an
  // orderly way; MPI's launcher may add its own lines to the error stream. Process r > 0 first
  // waits 0.5 r seconds (at most 10): when several fail at once, the lowest one's abort ends the
  // others before they write, and the line appears once.
  [[noreturn]] void abort_with_line(const std::string& line, int status) const;

 private:
  Comm(int handle, int rank, int size) : handle_(handle), rank_(rank), size_(size) {}
  int handle_ = 0;  // the communicator's Fortran handle (MPI_Comm_c2f), when MPI is running
  int rank_ = 0;
  int size_ = 1;
};

}  // namespace planebem
