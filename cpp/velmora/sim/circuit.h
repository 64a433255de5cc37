// The circuit record: instruction list, qubit and classical widths, global phase, checked builders.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "velmora/sim/instruction.h"

namespace velmora::sim {

class Circuit {
 public:
  // No check on n_qubits: a 0-qubit circuit can be built; execution refuses it.
  explicit Circuit(uint64_t n_qubits = 0) : n_qubits(n_qubits) {}

  InstructionList instructions;
  uint64_t n_qubits = 0;
  uint64_t n_cbits = 0;
  double global_phase = 0.0;

  // Every builder checks first and leaves the circuit unchanged when a check fails.
  void add_gate(const Gate& gate, IndexList targets);
  void measure(uint64_t qubit, uint64_t cbit);
  void measure_all();
  void reset(uint64_t qubit);
  void add_noise(const NoiseChannel& channel, uint64_t qubit);
  // Any channel on its qubits (one or two, distinct).
  void add_channel(const NoiseChannel& channel, const IndexList& qubits);
  void c_if_last(IndexList cbit_indices, uint64_t value);
  void add_if_else(IndexList cbit_indices, uint64_t value, InstructionList then_body,
                   std::optional<InstructionList> else_body);
  void add_while_loop(IndexList cbit_indices, uint64_t value, InstructionList body, uint64_t max_iters);
  void add_for_loop(uint64_t iterations, InstructionList body);
  void add_switch(IndexList cbit_indices, std::vector<SwitchCase> cases);

  // Named gate builders (operands in the gate's operand order).
  void h(uint64_t q) { add_gate(Gate::make(GateKind::H), {q}); }
  void x(uint64_t q) { add_gate(Gate::make(GateKind::X), {q}); }
  void y(uint64_t q) { add_gate(Gate::make(GateKind::Y), {q}); }
  void z(uint64_t q) { add_gate(Gate::make(GateKind::Z), {q}); }
  void s(uint64_t q) { add_gate(Gate::make(GateKind::S), {q}); }
  void sdg(uint64_t q) { add_gate(Gate::make(GateKind::Sdg), {q}); }
  void t(uint64_t q) { add_gate(Gate::make(GateKind::T), {q}); }
  void tdg(uint64_t q) { add_gate(Gate::make(GateKind::Tdg), {q}); }
  void sx(uint64_t q) { add_gate(Gate::make(GateKind::Sx), {q}); }
  void sxdg(uint64_t q) { add_gate(Gate::make(GateKind::Sxdg), {q}); }
  void id(uint64_t q) { add_gate(Gate::make(GateKind::Id), {q}); }
  void rx(uint64_t q, double theta) { add_gate(Gate::make(GateKind::Rx, theta), {q}); }
  void ry(uint64_t q, double theta) { add_gate(Gate::make(GateKind::Ry, theta), {q}); }
  void rz(uint64_t q, double theta) { add_gate(Gate::make(GateKind::Rz, theta), {q}); }
  void p(uint64_t q, double lam) { add_gate(Gate::make(GateKind::P, lam), {q}); }
  void u2(uint64_t q, double phi, double lam) { add_gate(Gate::make(GateKind::U2, phi, lam), {q}); }
  void u(uint64_t q, double th, double phi, double lam) { add_gate(Gate::make(GateKind::U, th, phi, lam), {q}); }
  void cx(uint64_t c, uint64_t t) { add_gate(Gate::make(GateKind::CNOT), {c, t}); }
  void cy(uint64_t c, uint64_t t) { add_gate(Gate::make(GateKind::CY), {c, t}); }
  void cz(uint64_t c, uint64_t t) { add_gate(Gate::make(GateKind::CZ), {c, t}); }
  void ch(uint64_t c, uint64_t t) { add_gate(Gate::make(GateKind::CH), {c, t}); }
  void crx(uint64_t c, uint64_t t, double th) { add_gate(Gate::make(GateKind::CRx, th), {c, t}); }
  void cry(uint64_t c, uint64_t t, double th) { add_gate(Gate::make(GateKind::CRy, th), {c, t}); }
  void crz(uint64_t c, uint64_t t, double th) { add_gate(Gate::make(GateKind::CRz, th), {c, t}); }
  void cp(uint64_t c, uint64_t t, double lam) { add_gate(Gate::make(GateKind::CP, lam), {c, t}); }
  void cu3(uint64_t c, uint64_t t, double th, double phi, double lam) {
    add_gate(Gate::make(GateKind::CU3, th, phi, lam), {c, t});
  }
  void cu(uint64_t c, uint64_t t, double th, double phi, double lam, double gamma) {
    add_gate(Gate::make(GateKind::CU, th, phi, lam, gamma), {c, t});
  }
  void swap(uint64_t a, uint64_t b) { add_gate(Gate::make(GateKind::SWAP), {a, b}); }
  void ccx(uint64_t c1, uint64_t c2, uint64_t t) { add_gate(Gate::make(GateKind::Toffoli), {c1, c2, t}); }
  void cswap(uint64_t c, uint64_t a, uint64_t b) { add_gate(Gate::make(GateKind::Fredkin), {c, a, b}); }

  // True when the circuit cannot run as "apply every gate once, then sample".
  bool has_dynamic() const;

 private:
  void check_qubit(uint64_t q) const;
  uint64_t cbits_for(const char* builder, const IndexList& indices,
                     std::initializer_list<const InstructionList*> bodies) const;
};

// Refuses (OverflowError kind) a classical index whose register would pass
// the register size limit; `builder` names the caller in the message.
void check_cbit_index(const char* builder, uint64_t cbit);

// Largest classical index named anywhere in the list (MeasureAll names none).
std::optional<uint64_t> scan_body_max_cbit(const InstructionList& body);
// True when the instruction is or contains a Measure (MeasureAll does not count).
bool body_has_measure(const Instruction& instruction);

}  // namespace velmora::sim
