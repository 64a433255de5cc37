/*
 * Loads the MPI plugin library once per process under a mutex, resolves its velmora_mpi_world
 * entry point and caches the communicator it returns; later calls return the cached one and ignore
 * path. The library handle is never closed.
 */
#include "velmora/dist/plugin.h"

#include <dlfcn.h>

#include <mutex>

#include "velmora/core/panic.h"

namespace velmora::dist {

Communicator& mpi_world(const std::string& path) {
  static std::mutex lock;
  static Communicator* world = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  if (world != nullptr) return *world;
  // RTLD_GLOBAL: MPI libraries load parts of themselves that look up its symbols.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) panic("distributed run: cannot load the MPI plugin " + path + ": " + dlerror());
  using Entry = Communicator* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "velmora_mpi_world"));
  if (entry == nullptr) panic("distributed run: " + path + " has no velmora_mpi_world");
  world = entry();
  return *world;
}

}  // namespace velmora::dist
