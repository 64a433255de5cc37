#include "velmora/qasm/gates_lib.h"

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

// What a built-in name expands to.
enum class Builtin : uint8_t {
  H, X, Y, Z, S, T, Sdg, Tdg, Id, U, P, U2, Rx, Ry, Rz, Sx, Sxdg, GPhase,
  CX, CZ, CY, CH, CP, CRx, CRy, CRz, CU3, CU, Swap, CCX, CSwap,
};

struct Entry {
  std::string_view name;
  Builtin gate;
  std::optional<size_t> n_params;  // absent: parameters are not checked and ignored
  size_t n_qubits;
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
                      std::span<const uint64_t> operands, uint64_t line, uint64_t col) {
  if (operands.size() >= 2) check_distinct(name, operands, line, col);
  const Entry* entry = find_builtin(name);
  if (entry == nullptr) return false;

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
    case Builtin::CP: {
      const double lambda = param(0);
      put_u(circ, a, 0.0, 0.0, lambda / 2.0);
      put_cx(circ, a, b);
      put_u(circ, b, 0.0, 0.0, -lambda / 2.0);
      put_cx(circ, a, b);
      put_u(circ, b, 0.0, 0.0, lambda / 2.0);
      break;
    }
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
