// Finds the MPI communicator in the separately built plugin library, loaded on first use.
#pragma once

#include <string>

#include "velmora/dist/communicator.h"

namespace velmora::dist {

// Loads the plugin at `path` once per process and returns its world
// communicator; a missing or broken plugin is a fatal error naming the path.
Communicator& mpi_world(const std::string& path);

}  // namespace velmora::dist
