// The MPI communicator, built as a separate plugin (libvelmora_mpi) only where MPI is available.
//
// The core never links MPI: plugin.cc loads this library at run time and asks
// it for the world communicator. MPI is started on that first request (unless
// the host program started it already) and finished when the process exits.
#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "velmora/dist/communicator.h"

namespace velmora::dist {
namespace {

// MPI counts are int: larger transfers go in pieces of at most 1 GiB.
constexpr size_t kMaxMessageBytes = size_t{1} << 30;

class MpiCommunicator final : public Communicator {
 public:
  MpiCommunicator() {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
  }
  int rank() const override { return rank_; }
  int size() const override { return size_; }

  void exchange(int partner, const void* out, void* in, size_t bytes) override {
    for (size_t done = 0; done < bytes; done += kMaxMessageBytes) {
      const int n = piece(bytes, done);
      MPI_Sendrecv(static_cast<const char*>(out) + done, n, MPI_BYTE, partner, kTag, static_cast<char*>(in) + done,
                   n, MPI_BYTE, partner, kTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
  }
  void send(int to, const void* data, size_t bytes) override {
    for (size_t done = 0; done < bytes; done += kMaxMessageBytes)
      MPI_Send(static_cast<const char*>(data) + done, piece(bytes, done), MPI_BYTE, to, kTag, MPI_COMM_WORLD);
  }
  void recv(int from, void* data, size_t bytes) override {
    for (size_t done = 0; done < bytes; done += kMaxMessageBytes)
      MPI_Recv(static_cast<char*>(data) + done, piece(bytes, done), MPI_BYTE, from, kTag, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE);
  }
  void broadcast(void* data, size_t bytes, int root) override {
    for (size_t done = 0; done < bytes; done += kMaxMessageBytes)
      MPI_Bcast(static_cast<char*>(data) + done, piece(bytes, done), MPI_BYTE, root, MPI_COMM_WORLD);
  }
  void sum_u64(uint64_t* data, size_t count) override {
    constexpr size_t kMaxCount = kMaxMessageBytes / sizeof(uint64_t);
    for (size_t done = 0; done < count; done += kMaxCount)
      MPI_Allreduce(MPI_IN_PLACE, data + done, static_cast<int>(std::min(kMaxCount, count - done)), MPI_UINT64_T,
                    MPI_SUM, MPI_COMM_WORLD);
  }

 private:
  static constexpr int kTag = 7151;
  static int piece(size_t bytes, size_t done) { return static_cast<int>(std::min(kMaxMessageBytes, bytes - done)); }
  int rank_ = 0, size_ = 1;
};

void finish_mpi() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (!finalized) MPI_Finalize();
}

}  // namespace
}  // namespace velmora::dist

extern "C" __attribute__((visibility("default"))) velmora::dist::Communicator* velmora_mpi_world() {
  static velmora::dist::Communicator* world = [] {
    int started = 0;
    MPI_Initialized(&started);
    if (!started) {
      // Runs are driven from one thread at a time (the kernels' worker
      // threads never communicate), which SERIALIZED covers.
      int provided = 0;
      MPI_Init_thread(nullptr, nullptr, MPI_THREAD_SERIALIZED, &provided);
      std::atexit(velmora::dist::finish_mpi);
    }
    return new velmora::dist::MpiCommunicator();
  }();
  return world;
}
