// Circuit methods that connect to the OpenQASM reader and writer, the unitary decomposition and the peephole pass.
#include "velmora/python/binding.h"

namespace velmora::python {

// from_qasm, to_qasm, unitary and transpile join the class through this
// table, in that order; until they are written it is empty.
std::span<PyMethodDef> circuit_conversion_methods() { return {}; }

}  // namespace velmora::python
