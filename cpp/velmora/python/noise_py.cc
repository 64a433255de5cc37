// The Python class NoiseChannel: four validating static constructors and the text form.
#include <array>
#include <utility>

#include "velmora/core/format.h"
#include "velmora/python/binding.h"

namespace velmora::python {
namespace {

// ---------------------------------------------------------------------------
// Docstrings.

constexpr const char* kClassDoc =
    "단일 큐비트 노이즈 채널을 표현하는 Python 클래스 (v0.4).\n\n"
    "네 가지 표준 채널은 정적 생성자로 만든다: `bit_flip`, `phase_flip`, `depolarizing`, "
    "`amplitude_damping`.\n"
    "모든 생성자는 파라미터를 검증하며 (p ∈ [0, 1]), `ValueError` 를 발생시키거나 인스턴스를 반환한다.\n"
    "Python 측 `velmora.NoiseModel` 이 이 객체들을 게이트 / 큐비트 필터에 묶어 회로에 적용한다.";
// Each docstring starts with the Python call form, a "--" line and a blank line, and the parameter
// name in that call form matches the ArgParser name list used below for the same method, p or
// gamma.
constexpr const char* kBitFlipDoc = "bit_flip(p)\n--\n\nBit-flip 채널: 확률 `p` 로 X 게이트 적용. p ∈ [0, 1].";
constexpr const char* kPhaseFlipDoc = "phase_flip(p)\n--\n\nPhase-flip 채널: 확률 `p` 로 Z 게이트 적용. p ∈ [0, 1].";
constexpr const char* kDepolarizingDoc =
    "depolarizing(p)\n--\n\nDepolarizing 채널: 확률 `p` 로 {X, Y, Z} 균등 적용. p ∈ [0, 1].";
constexpr const char* kAmplitudeDampingDoc =
    "amplitude_damping(gamma)\n--\n\nAmplitude-damping 채널: T1 (에너지 손실) 모델. γ ∈ [0, 1].";
constexpr const char* kReprDoc = "__repr__($self, /)\n--\n\nReturn repr(self).";

using CheckedConstructor = std::optional<NoiseChannel> (*)(double, std::string*);

// One static constructor: convert the parameter, validate through the core's
// checked constructor, and wrap the channel or raise its refusal text.
template <CheckedConstructor Make>
PyObject* construct(const ArgParser& parser, const char* param, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  // The whole body runs inside guarded, the wrapper every entry point in these files uses; a
  // refusal leaves it as py::value_error carrying exactly the text the core wrote.
  return guarded([&] {
    // One slot is enough because every parser here is built with a single name; parse fills it
    // whether the caller passed the value by position or by keyword.
    PyObject* in[1];
    parser.parse(args, nargs, kwnames, in);
    // The argument is converted before any validation, so a non-number fails in arg_f64 under the
    // name in param and Make is never called.
    const double value = arg_f64(in[0], param);
    std::string error;
    // Make signals rejection with an empty optional and writes its reason into error; nothing else
    // decides whether the call raises or returns a channel.
    const std::optional<NoiseChannel> channel = Make(value, &error);
    if (!channel) throw py::value_error(error);
    return new_noise_channel_object(*channel);
  });
}

// Shared name lists: the three p-channels all use kP, and only amplitude_damping takes gamma.
constexpr const char* kP[] = {"p"};
constexpr const char* kGamma[] = {"gamma"};

// Each wrapper has its own function-local static parser, built once on first call, and passes the
// same name as param so conversion errors name the argument the caller used.
PyObject* bit_flip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgParser parser("NoiseChannel.bit_flip", kP, 1);
  return construct<&NoiseChannel::bit_flip>(parser, "p", args, nargs, kwnames);
}
PyObject* phase_flip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgParser parser("NoiseChannel.phase_flip", kP, 1);
  return construct<&NoiseChannel::phase_flip>(parser, "p", args, nargs, kwnames);
}
PyObject* depolarizing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgParser parser("NoiseChannel.depolarizing", kP, 1);
  return construct<&NoiseChannel::depolarizing>(parser, "p", args, nargs, kwnames);
}
PyObject* amplitude_damping(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgParser parser("NoiseChannel.amplitude_damping", kGamma, 1);
  return construct<&NoiseChannel::amplitude_damping>(parser, "gamma", args, nargs, kwnames);
}

// Prefixes the call text with the class name, so a bit-flip channel with parameter 0.1 prints as
// NoiseChannel.bit_flip(p=0.1).
PyObject* repr(PyObject* self, PyObject*) {
  return guarded([&] { return py::str("NoiseChannel." + noise_channel_call_text(noise_channel_of(self).channel)); });
}

// Namespace-scope storage, so the method table lives for the whole program once it is handed to
// add_methods.
std::array<PyMethodDef, 5> g_methods = {
    static_method("bit_flip", &bit_flip, kBitFlipDoc),
    static_method("phase_flip", &phase_flip, kPhaseFlipDoc),
    static_method("depolarizing", &depolarizing, kDepolarizingDoc),
    static_method("amplitude_damping", &amplitude_damping, kAmplitudeDampingDoc),
    noarg_method("__repr__", &repr, kReprDoc),
};

}  // namespace

// "bit_flip(p=0.1)", the parameter in the plain number text; the Kraus-form
// channels name theirs the same way.
std::string noise_channel_call_text(const NoiseChannel& ch) {
  // The parameter is formatted up front even for Kraus channels, whose output below never uses
  // ch.param.
  const std::string value = format_plain_f64(ch.param);
  switch (ch.kind) {
    case NoiseKind::BitFlip: return "bit_flip(p=" + value + ")";
    case NoiseKind::PhaseFlip: return "phase_flip(p=" + value + ")";
    case NoiseKind::Depolarizing: return "depolarizing(p=" + value + ")";
    case NoiseKind::AmplitudeDamping: return "amplitude_damping(gamma=" + value + ")";
    // Kraus is the one kind that leaves the switch; the four named kinds each return inside it.
    case NoiseKind::Kraus: break;
  }
  // A Kraus channel is read through ch.kraus, so a channel of this kind must carry that data.
  const KrausChannel& k = *ch.kraus;
  // Known Kraus-form names and the keyword for each positional parameter; a nullptr ends the list
  // early, so two_qubit_depolarizing names only p.
  static constexpr std::pair<const char*, std::array<const char*, 3>> kParamNames[] = {
      {"pauli", {"px", "py", "pz"}},
      {"two_qubit_depolarizing", {"p", nullptr, nullptr}},
      {"thermal_relaxation", {"t1", "t2", "time"}},
  };
  for (const auto& [name, params] : kParamNames) {
    if (k.name != name) continue;
    std::string out = k.name + "(";
    // Stops at whichever runs out first: the channel's params, the three name slots, or a nullptr
    // slot; pauli with params {0.1, 0.2, 0.3} prints pauli(px=0.1, py=0.2, pz=0.3).
    for (size_t i = 0; i < k.params.size() && i < params.size() && params[i]; ++i)
      out += (i ? ", " : "") + std::string(params[i]) + "=" + format_plain_f64(k.params[i]);
    return out + ")";
  }
  // Any other name falls back to a summary: 4 operators on 1 qubit give kraus(<4 operators on 1
  // qubit>), and a count other than 1 takes the plural "qubits".
  return "kraus(<" + std::to_string(k.ops.size()) + " operators on " + std::to_string(k.n_qubits) + " qubit" +
         (k.n_qubits == 1 ? "" : "s") + ">)";
}

void register_noise_channel(py::module_& m) {
  // Final, and refuse_construction blocks direct construction, so instances come only from the
  // static constructors through new_noise_channel_object.
  py::class_<PyNoiseChannel> cls(m, "NoiseChannel", kClassDoc, py::is_final());
  refuse_construction(cls);
  // The type is recorded in the shared module_types table, the same table
  // register_result_observables and register_circuit_parameters read their classes from.
  module_types().noise_channel = cls.ptr();
  add_methods(cls, g_methods);
  register_noise_channel_extras(cls);
}

}  // namespace velmora::python
