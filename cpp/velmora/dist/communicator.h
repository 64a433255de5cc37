// The message layer a distributed state needs: ranks, pairwise exchange, broadcast and exact integer sums.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::dist {

// Implemented by the MPI plugin (dist/mpi_communicator.cc, loaded at run time so
// the core never links an MPI library) and by an in-process communicator for
// tests. Every call is collective over the ranks it names and blocks until its
// buffers may be reused; a failed transfer aborts the job in the implementation.
class Communicator {
 public:
  virtual ~Communicator() = default;
  virtual int rank() const = 0;
  virtual int size() const = 0;
  // Sends `bytes` from `out` to `partner` and receives as many into `in`.
  virtual void exchange(int partner, const void* out, void* in, size_t bytes) = 0;
  virtual void send(int to, const void* data, size_t bytes) = 0;
  virtual void recv(int from, void* data, size_t bytes) = 0;
  // `data` of `root` copied to every rank.
  virtual void broadcast(void* data, size_t bytes, int root) = 0;
  // Element-wise sum over all ranks, result on every rank. Integer sums are
  // exact, so the order in which ranks are combined never shows.
  virtual void sum_u64(uint64_t* data, size_t count) = 0;
};

}  // namespace velmora::dist
