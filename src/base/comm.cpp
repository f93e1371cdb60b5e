// The communicator over MPI, or over the one process when the build has no MPI.
#include "base/comm.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#if PLANEBEM_HAVE_MPI
// The C interface only: OpenMPI's and MPICH's headers otherwise declare their old C++ bindings,
// which the program does not link.
#define OMPI_SKIP_MPICXX 1
// Has to be defined before mpi.h is included, because the header tests it while it is being read.
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>
#endif

namespace planebem {

namespace {

// Launchers name the process's rank in its environment: OpenMPI's mpirun, the PMI and PMIx
// process managers of MPICH's mpiexec and of Slurm's srun --mpi=...
bool launched_by_mpi() {
  // Only the presence of a name counts, not its value, so a variable set to an empty string also
  // marks a launched process.
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"})
    if (std::getenv(name) != nullptr) return true;
  return false;
}

// The first of the variables that is set, as a number, or fallback.
[[maybe_unused]] int env_int(std::initializer_list<const char*> names, int fallback) {
  // The order of the names is their precedence: the search stops at the first one set, and
  // fallback is returned only when none is.
  for (const char* name : names)
    if (const char* v = std::getenv(name)) return std::atoi(v);
  return fallback;
}

// abort_with_line's wait per rank, and its longest.
[[maybe_unused]] constexpr std::chrono::milliseconds abort_stagger{500};
// The cap takes effect from rank 20 on, since 20 x 500 ms = 10000 ms.
[[maybe_unused]] constexpr std::chrono::milliseconds abort_wait_max{10000};

// The sum runs in 64 bits so that the limit test sees the true total: counts {2000000000,
// 2000000000} give 4000000000 and throw, where an int sum would overflow before it could be
// tested.
[[maybe_unused]] int total_of(std::span<const int> counts) {
  std::int64_t total = 0;
  for (const int c : counts) total += c;
  if (total > std::numeric_limits<int>::max()) throw std::length_error("all_gather_v: more than 2^31 - 1 values");
  return static_cast<int>(total);
}

}  // namespace

#if PLANEBEM_HAVE_MPI

namespace {

// Comm keeps its communicator as a plain int, so comm.hpp needs no MPI type; each MPI call turns
// it back into an MPI_Comm here, the reverse of MPI_Comm_c2f in Comm::world.
MPI_Comm comm_of(int handle) { return MPI_Comm_f2c(static_cast<MPI_Fint>(handle)); }

// Under MPI's default error handler a failing call ends the job by itself; the exception is
// reached only where the handler in force returns the error code.
void check(int rc, const char* what) {
  if (rc != MPI_SUCCESS) throw std::runtime_error(std::string("MPI: ") + what + " failed");
}

// MPI_Initialized stays true after MPI_Finalize, so both flags are needed. The two queries are
// among the few MPI calls allowed before initialisation and after finalisation.
bool mpi_running() {
  int init = 0, fini = 0;
  MPI_Initialized(&init);
  MPI_Finalized(&fini);
  return init != 0 && fini == 0;
}

// MPI's counts are int. 2^31 - 1 values pass; one more throws instead of turning into a negative
// count.
int int_count(std::size_t n) {
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::length_error("MPI message of more than 2^31 - 1 values");
  return static_cast<int>(n);
}

// Every rank's block starts where the previous one ends: counts {3, 0, 2} give displacements {0,
// 3, 3}. The running int cannot overflow because the callers have already put the same counts
// through total_of. mine.size() must equal this rank's own entry in counts.
template <class T>
void gather_v(MPI_Comm c, MPI_Datatype type, std::span<const T> mine, std::span<T> all, std::span<const int> counts) {
  std::vector<int> displs(counts.size());
  int d = 0;
  for (std::size_t r = 0; r < counts.size(); ++r) {
    displs[r] = d;
    d += counts[r];
  }
  check(MPI_Allgatherv(mine.data(), int_count(mine.size()), type, all.data(), counts.data(), displs.data(), type, c),
        "MPI_Allgatherv");
}

// Builds the send and receive offsets as running sums: scounts {2, 1} and rcounts {1, 3} give sd
// {0, 2} and rd {0, 1}, with totals 3 and 4 that must equal the buffer lengths. One loop fills
// both, so the two count lists must have the same length, one entry per rank.
template <class T>
void to_all_v(MPI_Comm c, MPI_Datatype type, std::span<const T> send, std::span<const int> scounts, std::span<T> recv,
              std::span<const int> rcounts) {
  std::vector<int> sd(scounts.size()), rd(rcounts.size());
  std::int64_t s = 0, r = 0;
  for (std::size_t q = 0; q < scounts.size(); ++q) {
    sd[q] = static_cast<int>(s);
    rd[q] = static_cast<int>(r);
    s += scounts[q];
    r += rcounts[q];
  }
  // Tested before the exchange, so offsets narrowed to int in the loop are not used when a total
  // exceeds the int range.
  if (s != static_cast<std::int64_t>(send.size()) || r != static_cast<std::int64_t>(recv.size()) ||
      s > std::numeric_limits<int>::max() || r > std::numeric_limits<int>::max())
    throw std::invalid_argument("all_to_all_v: counts do not match the buffers");
  check(MPI_Alltoallv(send.data(), scounts.data(), sd.data(), type, recv.data(), rcounts.data(), rd.data(), type, c),
        "MPI_Alltoallv");
}

}  // namespace

bool mpi_built() { return true; }

MpiSession::MpiSession(int& argc, char**& argv) {
  // Returning here leaves the member defaults in place: inactive, one process, rank 0.
  if (!launched_by_mpi()) return;
  int provided = 0;
  check(MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided), "MPI_Init_thread");
  // Records that this session started MPI, which the destructor needs to know before it ends it.
  active_ = true;
  MPI_Comm_size(MPI_COMM_WORLD, &launched_);
  MPI_Comm_rank(MPI_COMM_WORLD, &launch_rank_);
}

MpiSession::~MpiSession() {
  // MPI may be finalised only once, so the call is left out when that has already happened
  // elsewhere.
  if (active_ && mpi_running()) MPI_Finalize();
}

// The answer depends on when it is asked: before the MpiSession has started MPI, or after it has
// ended, even a launched process gets the one-process communicator.
Comm Comm::world() {
  if (!mpi_running()) return {};
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return {static_cast<int>(MPI_Comm_c2f(MPI_COMM_WORLD)), rank, size};
}

void Comm::broadcast(std::span<double> v, int root) const {
  // With one process v already holds root's values. The size test also keeps MPI uncalled for a
  // default Comm, which can exist while MPI is not running.
  if (size_ > 1) check(MPI_Bcast(v.data(), int_count(v.size()), MPI_DOUBLE, root, comm_of(handle_)), "MPI_Bcast");
}

void Comm::broadcast(std::span<std::int64_t> v, int root) const {
  if (size_ > 1) check(MPI_Bcast(v.data(), int_count(v.size()), MPI_INT64_T, root, comm_of(handle_)), "MPI_Bcast");
}

void Comm::broadcast(std::span<char> v, int root) const {
  if (size_ > 1) check(MPI_Bcast(v.data(), int_count(v.size()), MPI_CHAR, root, comm_of(handle_)), "MPI_Bcast");
}

void Comm::all_gather_v(std::span<const double> mine, std::span<double> all, std::span<const int> counts) const {
  // total_of comes first, so an oversized total is reported as length_error before the sizes are
  // compared.
  if (all.size() != static_cast<std::size_t>(total_of(counts)) || counts.size() != static_cast<std::size_t>(size_))
    throw std::invalid_argument("all_gather_v: counts do not match the communicator or the result");
  if (size_ == 1) {
    // The copy relies on mine.size() being counts[0].
    std::copy(mine.begin(), mine.end(), all.begin());
    return;
  }
  gather_v(comm_of(handle_), MPI_DOUBLE, mine, all, counts);
}

void Comm::all_gather_v(std::span<const std::int64_t> mine, std::span<std::int64_t> all,
                        std::span<const int> counts) const {
  if (all.size() != static_cast<std::size_t>(total_of(counts)) || counts.size() != static_cast<std::size_t>(size_))
    throw std::invalid_argument("all_gather_v: counts do not match the communicator or the result");
  if (size_ == 1) {
    std::copy(mine.begin(), mine.end(), all.begin());
    return;
  }
  gather_v(comm_of(handle_), MPI_INT64_T, mine, all, counts);
}

void Comm::all_gather_v(std::span<const int> mine, std::span<int> all, std::span<const int> counts) const {
  if (all.size() != static_cast<std::size_t>(total_of(counts)) || counts.size() != static_cast<std::size_t>(size_))
    throw std::invalid_argument("all_gather_v: counts do not match the communicator or the result");
  if (size_ == 1) {
    std::copy(mine.begin(), mine.end(), all.begin());
    return;
  }
  gather_v(comm_of(handle_), MPI_INT, mine, all, counts);
}

void Comm::all_to_all_v(std::span<const double> send, std::span<const int> send_counts, std::span<double> recv,
                        std::span<const int> recv_counts) const {
  to_all_v(comm_of(handle_), MPI_DOUBLE, send, send_counts, recv, recv_counts);
}

void Comm::all_to_all_v(std::span<const std::int64_t> send, std::span<const int> send_counts,
                        std::span<std::int64_t> recv, std::span<const int> recv_counts) const {
  to_all_v(comm_of(handle_), MPI_INT64_T, send, send_counts, recv, recv_counts);
}

void Comm::all_to_all(std::span<const int> out, std::span<int> in) const {
  // One int goes to each rank, so out and in need size() entries. With two ranks, out {2, 1} on
  // rank 0 and {4, 3} on rank 1 give in {2, 4} and {1, 3}: send counts passed as out come back as
  // the recv_counts all_to_all_v needs.
  check(MPI_Alltoall(out.data(), 1, MPI_INT, in.data(), 1, MPI_INT, comm_of(handle_)), "MPI_Alltoall");
}

void Comm::send(std::span<const double> v, int to) const {
  // MPI_Send may block until the receiver has posted its receive, so two ranks that both send
  // first can wait for each other forever.
  check(MPI_Send(v.data(), int_count(v.size()), MPI_DOUBLE, to, 0, comm_of(handle_)), "MPI_Send");
}

void Comm::recv(std::span<double> v, int from) const {
  // The status is ignored, so the length received is not reported; a shorter message leaves the
  // end of v as it was.
  check(MPI_Recv(v.data(), int_count(v.size()), MPI_DOUBLE, from, 0, comm_of(handle_), MPI_STATUS_IGNORE),
        "MPI_Recv");
}

void Comm::send(std::span<const char> v, int to) const {
  check(MPI_Send(v.data(), int_count(v.size()), MPI_CHAR, to, 0, comm_of(handle_)), "MPI_Send");
}

std::size_t Comm::recv(std::span<char> v, int from) const {
  MPI_Status st;
  check(MPI_Recv(v.data(), int_count(v.size()), MPI_CHAR, from, 0, comm_of(handle_), &st), "MPI_Recv");
  int n = 0;
  // The status holds the length that arrived: a 12-byte message received into 100 bytes returns
  // 12.
  check(MPI_Get_count(&st, MPI_CHAR, &n), "MPI_Get_count");
  return static_cast<std::size_t>(n);
}

// Floating-point addition depends on its order, which MPI_Allreduce leaves to the library.
// Gathering the parts and adding them locally fixes it: parts 1e16, 1, -1e16 give 0 on every rank,
// while adding the 1 last would give 1.
double Comm::sum_in_rank_order(double part) const {
  if (size_ == 1) return part;
  std::vector<double> parts(static_cast<std::size_t>(size_));
  check(MPI_Allgather(&part, 1, MPI_DOUBLE, parts.data(), 1, MPI_DOUBLE, comm_of(handle_)), "MPI_Allgather");
  double s = 0.0;
  for (const double p : parts) s += p;
  return s;
}

int Comm::max(int v) const {
  if (size_ == 1) return v;
  int m = v;
  // The largest integer is the same in whatever order the values are combined, so a plain
  // reduction is enough here.
  check(MPI_Allreduce(&v, &m, 1, MPI_INT, MPI_MAX, comm_of(handle_)), "MPI_Allreduce");
  return m;
}

// Several processes that fail at once (memory short on every node alike) would each write the
// line: process r waits r abort_stagger first (at most abort_wait_max), so that the abort of a
// lower process that failed with it ends it before it writes. The first process writes at once.
void Comm::abort_with_line(const std::string& line, int status) const {
  if (size_ > 1 && rank_ > 0)
    std::this_thread::sleep_for(std::min(abort_wait_max, abort_stagger * rank_));
  // Pushes out earlier buffered output, so that the line comes after it.
  std::fflush(stdout);
  std::fputs(line.c_str(), stdout);
  std::fputs("\n", stdout);
  // Needed before the process ends, since neither MPI_Abort nor _Exit is bound to flush stdio
  // buffers.
  std::fflush(stdout);
  if (size_ > 1) MPI_Abort(comm_of(handle_), status);
  // Reached with one process, or if MPI_Abort should return, which keeps the noreturn promise. No
  // destructors or atexit handlers run.
  std::_Exit(status);
}

#else  // the one process

bool mpi_built() { return false; }

// active_ stays false. With OMPI_COMM_WORLD_SIZE=4 and OMPI_COMM_WORLD_RANK=2 the session reports
// 4 launched and rank 2, while Comm::world still gives rank 0 of 1.
MpiSession::MpiSession(int& /*argc*/, char**& /*argv*/) {
  if (!launched_by_mpi()) return;
  launched_ = env_int({"OMPI_COMM_WORLD_SIZE", "PMI_SIZE"}, 1);
  launch_rank_ = env_int({"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"}, 0);
}

MpiSession::~MpiSession() = default;

Comm Comm::world() { return {}; }

void Comm::broadcast(std::span<double> /*v*/, int /*root*/) const {}
void Comm::broadcast(std::span<std::int64_t> /*v*/, int /*root*/) const {}
void Comm::broadcast(std::span<char> /*v*/, int /*root*/) const {}

void Comm::all_gather_v(std::span<const double> mine, std::span<double> all, std::span<const int> counts) const {
  // The communicator has one rank, so counts must hold exactly one entry, and that entry is the
  // length of all.
  if (counts.size() != 1 || all.size() != static_cast<std::size_t>(total_of(counts)))
    throw std::invalid_argument("all_gather_v: counts do not match the communicator or the result");
  std::copy(mine.begin(), mine.end(), all.begin());
}

void Comm::all_gather_v(std::span<const std::int64_t> mine, std::span<std::int64_t> all,
                        std::span<const int> counts) const {
  if (counts.size() != 1 || all.size() != static_cast<std::size_t>(total_of(counts)))
    throw std::invalid_argument("all_gather_v: counts do not match the communicator or the result");
  std::copy(mine.begin(), mine.end(), all.begin());
}

void Comm::all_gather_v(std::span<const int> mine, std::span<int> all, std::span<const int> counts) const {
  if (counts.size() != 1 || all.size() != static_cast<std::size_t>(total_of(counts)))
    throw std::invalid_argument("all_gather_v: counts do not match the communicator or the result");
  std::copy(mine.begin(), mine.end(), all.begin());
}

void Comm::all_to_all_v(std::span<const double> send, std::span<const int> send_counts, std::span<double> recv,
                        std::span<const int> recv_counts) const {
  // What the process sends is what it receives, so both buffers must have the same length.
  if (send_counts.size() != 1 || recv_counts.size() != 1 || send.size() != recv.size())
    throw std::invalid_argument("all_to_all_v: counts do not match the buffers");
  std::copy(send.begin(), send.end(), recv.begin());
}

void Comm::all_to_all_v(std::span<const std::int64_t> send, std::span<const int> send_counts,
                        std::span<std::int64_t> recv, std::span<const int> recv_counts) const {
  if (send_counts.size() != 1 || recv_counts.size() != 1 || send.size() != recv.size())
    throw std::invalid_argument("all_to_all_v: counts do not match the buffers");
  std::copy(send.begin(), send.end(), recv.begin());
}

// Both spans need at least one entry; the single count is the one the process gives itself.
void Comm::all_to_all(std::span<const int> out, std::span<int> in) const { in[0] = out[0]; }

void Comm::send(std::span<const double> /*v*/, int /*to*/) const {
  // A message to rank 0 itself is refused too, so callers must test size() before point-to-point
  // exchanges.
  throw std::logic_error("send: a one-process run has no other rank");
}

void Comm::recv(std::span<double> /*v*/, int /*from*/) const {
  throw std::logic_error("recv: a one-process run has no other rank");
}

void Comm::send(std::span<const char> /*v*/, int /*to*/) const {
  throw std::logic_error("send: a one-process run has no other rank");
}

std::size_t Comm::recv(std::span<char> /*v*/, int /*from*/) const {
  throw std::logic_error("recv: a one-process run has no other rank");
}

double Comm::sum_in_rank_order(double part) const { return part; }
int Comm::max(int v) const { return v; }

// There is no other process to wait for or to end, so the line is written at once and status
// becomes the exit code.
void Comm::abort_with_line(const std::string& line, int status) const {
  std::fflush(stdout);
  std::fputs(line.c_str(), stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  std::_Exit(status);
}

#endif

}  // namespace planebem
