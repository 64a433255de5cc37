// Binary encodings of circuits and run results, for pickling and files; decoding checks everything it reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "velmora/sim/circuit.h"
#include "velmora/sim/engine.h"
#include "velmora/sim/run_record.h"

namespace velmora::sim {

// Little-endian, versioned; every instruction with its bodies, noise channels
// (Kraus operators included) and the global phase. A decoded circuit equals
// the encoded one.
std::string encode_circuit(const Circuit& circuit);
// The circuit, or the reason the bytes are not a circuit encoding.
std::variant<Circuit, std::string> decode_circuit(std::span<const uint8_t> bytes);

struct EncodedRun {
  SimulationResult result;
  RunRecord record;
};
std::string encode_run(const SimulationResult& result, const RunRecord& record);
std::variant<EncodedRun, std::string> decode_run(std::span<const uint8_t> bytes);

}  // namespace velmora::sim
