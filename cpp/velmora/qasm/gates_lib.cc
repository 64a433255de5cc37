#include "velmora/qasm/gates_lib.h"

#include <bit>
#include <optional>
#include <string>
#include <unordered_map>

#include "velmora/qasm/error.h"

namespace velmora::qasm {
namespace {

// Lower-error text for a built-in called with the wrong number of parameters.
constexpr std::string_view kParamCount = "qasm gate '{}' at line {}:{} expected {} parameters, got {}";

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kPi = 3.141592653589793;

// What a built-in name expands to.
enum class Builtin : uint8_t {
  H, X, Y, Z, S, T, Sdg, Tdg, Id, U, P, U2, Rx, Ry, Rz, Sx, Sxdg, GPhase,
  CX, CZ, CY, CH, CP, CRx, CRy, CRz, CU3, CU, Swap, CCX, CSwap,
  // The further gates of Qiskit's qelib1.inc, with the matrices Qiskit gives them.
  CSx, Rxx, Rzz, RCCX, RC3X, C3X, C3SqrtX, C4X,
};

struct Entry {
  std::string_view name;
  Builtin gate;
  std::optional<size_t> n_params;  // absent: parameters are not checked and ignored
  size_t n_qubits;
  bool yields_to_definition = false;  // a user gate of the same name replaces it
};

// The library, aliases included. Parameters given to the fixed one-qubit gates
// are accepted and ignored: h(0.5) q; is h q;.
constexpr Entry kLibrary[] = {
    {"h", Builtin::H, std::nullopt, 1},       {"x", Builtin::X, std::nullopt, 1},
    {"y", Builtin::Y, std::nullopt, 1},       {"z", Builtin::Z, std::nullopt, 1},
    {"s", Builtin::S, std::nullopt, 1},       {"t", Builtin::T, std::nullopt, 1},
    {"sdg", Builtin::Sdg, std::nullopt, 1},   {"tdg", Builtin::Tdg, std::nullopt, 1},
    {"id", Builtin::Id, std::nullopt, 1},     {"u0", Builtin::Id, std::nullopt, 1},
    {"U", Builtin::U, 3, 1},                  {"u", Builtin::U, 3, 1},
    {"u3", Builtin::U, 3, 1},                 {"p", Builtin::P, 1, 1},
    {"u1", Builtin::P, 1, 1},                 {"phase", Builtin::P, 1, 1},
    {"u2", Builtin::U2, 2, 1},                {"rx", Builtin::Rx, 1, 1},
    {"ry", Builtin::Ry, 1, 1},                {"rz", Builtin::Rz, 1, 1},
    {"sx", Builtin::Sx, 0, 1},                {"sxdg", Builtin::Sxdg, 0, 1},
    {"gphase", Builtin::GPhase, 1, 0},        {"cx", Builtin::CX, 0, 2},
    {"CX", Builtin::CX, 0, 2},                {"cz", Builtin::CZ, 0, 2},
    {"cy", Builtin::CY, 0, 2},                {"ch", Builtin::CH, 0, 2},
    {"cp", Builtin::CP, 1, 2},                {"cu1", Builtin::CP, 1, 2},
    {"crx", Builtin::CRx, 1, 2},              {"cry", Builtin::CRy, 1, 2},
    {"crz", Builtin::CRz, 1, 2},              {"cu3", Builtin::CU3, 3, 2},
    {"cu", Builtin::CU, 4, 2},                {"swap", Builtin::Swap, 0, 2},
    {"ccx", Builtin::CCX, 0, 3},              {"toffoli", Builtin::CCX, 0, 3},
    {"cswap", Builtin::CSwap, 0, 3},          {"fredkin", Builtin::CSwap, 0, 3},
    // Written by Qiskit's OpenQASM 2 exporter without a definition, because
    // its qelib1.inc has them; files that define them keep their own meaning.
    {"csx", Builtin::CSx, 0, 2, true},        {"rxx", Builtin::Rxx, 1, 2, true},
    {"rzz", Builtin::Rzz, 1, 2, true},        {"rccx", Builtin::RCCX, 0, 3, true},
    {"rc3x", Builtin::RC3X, 0, 4, true},      {"c3x", Builtin::C3X, 0, 4, true},
    {"c3sqrtx", Builtin::C3SqrtX, 0, 4, true}, {"c4x", Builtin::C4X, 0, 5, true},
};

const Entry* find_builtin(std::string_view name) {
  static const std::unordered_map<std::string_view, const Entry*> index = [] {
    std::unordered_map<std::string_view, const Entry*> map;
    for (const Entry& e : kLibrary) map.emplace(e.name, &e);
    return map;
  }();
  const auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// One catalogue gate on the given operands.
void put(sim::Circuit& c, GateKind kind, sim::IndexList targets, double a = 0.0, double b = 0.0, double d = 0.0) {
  c.add_gate(Gate::make(kind, a, b, d), std::move(targets));
}
void put_u(sim::Circuit& c, uint64_t q, double theta, double phi, double lambda) {
  put(c, GateKind::U, {q}, theta, phi, lambda);
}
void put_cx(sim::Circuit& c, uint64_t control, uint64_t target) { put(c, GateKind::CNOT, {control, target}); }
// Controlled phase diag(1, 1, 1, e^{i lambda}) from single-qubit U gates and two CNOTs.
void put_cp(sim::Circuit& c, uint64_t control, uint64_t target, double lambda) {
  put_u(c, control, 0.0, 0.0, lambda / 2.0);
  put_cx(c, control, target);
  put_u(c, target, 0.0, 0.0, -lambda / 2.0);
  put_cx(c, control, target);
  put_u(c, target, 0.0, 0.0, lambda / 2.0);
}

// Phase e^{i lambda} on the state where every control and the target are 1.
// The product of n bits is a signed sum of parities: 2^{n-1} x_1...x_n =
// sum over non-empty subsets S of (-1)^{|S|+1} parity(S). The subsets are
// walked in Gray-code order; the highest control of S holds parity(S) while
// its phase is applied, so each step costs one CNOT. The highest set bit of a
// Gray code only changes at a power of two, from the singleton {h-1} (a clean
// wire) to {h, h-1}; the last subset is the singleton {n-1}, so every control
// ends as it started.
void put_multi_controlled_phase(sim::Circuit& c, std::span<const uint64_t> controls, uint64_t target, double lambda) {
  const size_t n = controls.size();
  const double step = lambda / static_cast<double>(uint64_t{1} << (n - 1));
  uint64_t previous = 0;
  for (uint64_t i = 1; i < (uint64_t{1} << n); ++i) {
    const uint64_t subset = i ^ (i >> 1);
    const size_t high = static_cast<size_t>(std::bit_width(subset)) - 1;
    const uint64_t flipped = subset ^ previous;
    if (flipped != (uint64_t{1} << high)) {
      put_cx(c, controls[static_cast<size_t>(std::countr_zero(flipped))], controls[high]);
    } else if (high > 0) {
      put_cx(c, controls[high - 1], controls[high]);
    }
    put_cp(c, controls[high], target, std::popcount(subset) % 2 == 1 ? step : -step);
    previous = subset;
  }
}

// H P(lambda) H on the target when every control is 1: X for lambda = pi,
// sqrt(X) for pi/2.
void put_multi_controlled_x_root(sim::Circuit& c, std::span<const uint64_t> controls, uint64_t target,
                                 double lambda) {
  put(c, GateKind::H, {target});
  put_multi_controlled_phase(c, controls, target, lambda);
  put(c, GateKind::H, {target});
}

// One step of a fixed Clifford+T sequence: a gate on operand a (and b).
struct Step {
  GateKind kind;
  size_t a;
  size_t b = 0;
};

void put_steps(sim::Circuit& c, std::span<const Step> steps, std::span<const uint64_t> operands) {
  for (const Step& s : steps) {
    if (s.kind == GateKind::CNOT) {
      put_cx(c, operands[s.a], operands[s.b]);
    } else {
      put(c, s.kind, {operands[s.a]});
    }
  }
}

// Qiskit's relative-phase Toffoli (Margolus) and its three-control sibling.
constexpr Step kRccx[] = {
    {GateKind::H, 2},        {GateKind::T, 2},   {GateKind::CNOT, 1, 2}, {GateKind::Tdg, 2}, {GateKind::CNOT, 0, 2},
    {GateKind::T, 2},        {GateKind::CNOT, 1, 2}, {GateKind::Tdg, 2}, {GateKind::H, 2},
};
constexpr Step kRc3x[] = {
    {GateKind::H, 3},       {GateKind::T, 3},       {GateKind::CNOT, 2, 3}, {GateKind::Tdg, 3},
    {GateKind::H, 3},       {GateKind::CNOT, 0, 3}, {GateKind::T, 3},       {GateKind::CNOT, 1, 3},
    {GateKind::Tdg, 3},     {GateKind::CNOT, 0, 3}, {GateKind::T, 3},       {GateKind::CNOT, 1, 3},
    {GateKind::Tdg, 3},     {GateKind::H, 3},       {GateKind::T, 3},       {GateKind::CNOT, 2, 3},
    {GateKind::Tdg, 3},     {GateKind::H, 3},
};

void check_distinct(std::string_view name, std::span<const uint64_t> operands, uint64_t line, uint64_t col) {
  for (size_t i = 0; i < operands.size(); ++i) {
    for (size_t j = i + 1; j < operands.size(); ++j) {
      if (operands[i] == operands[j]) {
        throw QasmError(QasmError::DuplicateOperands{std::string(name),
                                                     std::vector<uint64_t>(operands.begin(), operands.end()),
                                                     line, col});
      }
    }
  }
}

}  // namespace

void apply_cu3(sim::Circuit& circuit, uint64_t control, uint64_t target, double theta, double phi, double lambda) {
  put_u(circuit, control, 0.0, 0.0, (phi + lambda) / 2.0);
  put_u(circuit, target, 0.0, 0.0, (lambda - phi) / 2.0);
  put_cx(circuit, control, target);
  put_u(circuit, target, -theta / 2.0, 0.0, -(phi + lambda) / 2.0);
  put_cx(circuit, control, target);
  put_u(circuit, target, theta / 2.0, phi, 0.0);
}

bool apply_named_gate(sim::Circuit& circ, std::string_view name, std::span<const double> params,
                      std::span<const uint64_t> operands, uint64_t line, uint64_t col, bool user_defined) {
  if (operands.size() >= 2) check_distinct(name, operands, line, col);
  const Entry* entry = find_builtin(name);
  if (entry == nullptr || (user_defined && entry->yields_to_definition)) return false;

  if (entry->n_params && params.size() != *entry->n_params) {
    throw QasmError(QasmError::Lower{fill_message(
        kParamCount, {std::string(name), std::to_string(line), std::to_string(col),
                      std::to_string(*entry->n_params), std::to_string(params.size())})});
  }
  if (operands.size() != entry->n_qubits) {
    throw QasmError(QasmError::QubitCount{std::string(name), line, col, entry->n_qubits, operands.size()});
  }

  // Operands a, b, c in call order; parameters only as far as the entry checked them.
  const uint64_t a = entry->n_qubits > 0 ? operands[0] : 0;
  const uint64_t b = entry->n_qubits > 1 ? operands[1] : 0;
  const uint64_t c = entry->n_qubits > 2 ? operands[2] : 0;
  const auto param = [&](size_t i) { return params[i]; };

  switch (entry->gate) {
    case Builtin::H: put(circ, GateKind::H, {a}); break;
    case Builtin::X: put(circ, GateKind::X, {a}); break;
    case Builtin::Y: put(circ, GateKind::Y, {a}); break;
    case Builtin::Z: put(circ, GateKind::Z, {a}); break;
    case Builtin::S: put(circ, GateKind::S, {a}); break;
    case Builtin::T: put(circ, GateKind::T, {a}); break;
    case Builtin::Sdg: put(circ, GateKind::Sdg, {a}); break;
    case Builtin::Tdg: put(circ, GateKind::Tdg, {a}); break;
    case Builtin::Id: put(circ, GateKind::Id, {a}); break;
    case Builtin::U: put_u(circ, a, param(0), param(1), param(2)); break;
    case Builtin::P: put_u(circ, a, 0.0, 0.0, param(0)); break;
    case Builtin::U2: put_u(circ, a, kHalfPi, param(0), param(1)); break;
    case Builtin::Rx: put(circ, GateKind::Rx, {a}, param(0)); break;
    case Builtin::Ry: put(circ, GateKind::Ry, {a}, param(0)); break;
    case Builtin::Rz: put(circ, GateKind::Rz, {a}, param(0)); break;
    case Builtin::Sx:
      // sqrt(X) = e^{i pi/4} Rx(pi/2)
      put(circ, GateKind::Rx, {a}, kHalfPi);
      circ.global_phase += kQuarterPi;
      break;
    case Builtin::Sxdg:
      put(circ, GateKind::Rx, {a}, -kHalfPi);
      circ.global_phase -= kQuarterPi;
      break;
    case Builtin::GPhase: circ.global_phase += param(0); break;
    case Builtin::CX: put_cx(circ, a, b); break;
    case Builtin::CZ: put(circ, GateKind::CZ, {a, b}); break;
    case Builtin::CY:
      put(circ, GateKind::Sdg, {b});
      put_cx(circ, a, b);
      put(circ, GateKind::S, {b});
      break;
    case Builtin::CH:
      put(circ, GateKind::S, {b});
      put(circ, GateKind::H, {b});
      put(circ, GateKind::T, {b});
      put_cx(circ, a, b);
      put(circ, GateKind::Tdg, {b});
      put(circ, GateKind::H, {b});
      put(circ, GateKind::Sdg, {b});
      break;
    case Builtin::CP: put_cp(circ, a, b, param(0)); break;
    case Builtin::CRx: {
      const double theta = param(0);
      put_u(circ, b, 0.0, 0.0, kHalfPi);
      put_cx(circ, a, b);
      put_u(circ, b, -theta / 2.0, 0.0, 0.0);
      put_cx(circ, a, b);
      put_u(circ, b, theta / 2.0, -kHalfPi, 0.0);
      break;
    }
    case Builtin::CRy: {
      const double theta = param(0);
      put(circ, GateKind::Ry, {b}, theta / 2.0);
      put_cx(circ, a, b);
      put(circ, GateKind::Ry, {b}, -theta / 2.0);
      put_cx(circ, a, b);
      break;
    }
    case Builtin::CRz: {
      const double lambda = param(0);
      put(circ, GateKind::Rz, {b}, lambda / 2.0);
      put_cx(circ, a, b);
      put(circ, GateKind::Rz, {b}, -lambda / 2.0);
      put_cx(circ, a, b);
      break;
    }
    case Builtin::CU3: apply_cu3(circ, a, b, param(0), param(1), param(2)); break;
    case Builtin::CU:
      // The phase gamma of the controlled e^{i gamma} U lands on the control.
      put_u(circ, a, 0.0, 0.0, param(3));
      apply_cu3(circ, a, b, param(0), param(1), param(2));
      break;
    case Builtin::Swap: put(circ, GateKind::SWAP, {a, b}); break;
    case Builtin::CCX: put(circ, GateKind::Toffoli, {a, b, c}); break;
    case Builtin::CSwap: put(circ, GateKind::Fredkin, {a, b, c}); break;
    case Builtin::CSx:
      // H P(pi/2) H is sqrt(X) exactly.
      put(circ, GateKind::H, {b});
      put_cp(circ, a, b, kHalfPi);
      put(circ, GateKind::H, {b});
      break;
    case Builtin::Rxx:
      // exp(-i theta/2 X(x)X): Rz on the parity, in the X basis.
      put(circ, GateKind::H, {a});
      put(circ, GateKind::H, {b});
      put_cx(circ, a, b);
      put(circ, GateKind::Rz, {b}, param(0));
      put_cx(circ, a, b);
      put(circ, GateKind::H, {a});
      put(circ, GateKind::H, {b});
      break;
    case Builtin::Rzz:
      put_cx(circ, a, b);
      put(circ, GateKind::Rz, {b}, param(0));
      put_cx(circ, a, b);
      break;
    case Builtin::RCCX: put_steps(circ, kRccx, operands); break;
    case Builtin::RC3X: put_steps(circ, kRc3x, operands); break;
    case Builtin::C3X: put_multi_controlled_x_root(circ, operands.first(3), operands[3], kPi); break;
    case Builtin::C3SqrtX: put_multi_controlled_x_root(circ, operands.first(3), operands[3], kHalfPi); break;
    case Builtin::C4X: put_multi_controlled_x_root(circ, operands.first(4), operands[4], kPi); break;
  }
  return true;
}

const std::vector<std::string_view>& builtin_gate_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Entry& e : kLibrary) out.push_back(e.name);
    return out;
  }();
  return names;
}

}  // namespace velmora::qasm
