// The Python class NoiseChannel: four validating static constructors and the text form.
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
  return guarded([&] {
    PyObject* in[1];
    parser.parse(args, nargs, kwnames, in);
    const double value = arg_f64(in[0], param);
    std::string error;
    const std::optional<NoiseChannel> channel = Make(value, &error);
    if (!channel) throw py::value_error(error);
    return new_noise_channel_object(*channel);
  });
}

constexpr const char* kP[] = {"p"};
constexpr const char* kGamma[] = {"gamma"};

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

// "NoiseChannel.bit_flip(p=0.1)", the parameter in the plain number text.
PyObject* repr(PyObject* self, PyObject*) {
  return guarded([&] {
    const NoiseChannel& ch = noise_channel_of(self).channel;
    const std::string value = format_plain_f64(ch.param);
    switch (ch.kind) {
      case NoiseKind::BitFlip: return py::str("NoiseChannel.bit_flip(p=" + value + ")");
      case NoiseKind::PhaseFlip: return py::str("NoiseChannel.phase_flip(p=" + value + ")");
      case NoiseKind::Depolarizing: return py::str("NoiseChannel.depolarizing(p=" + value + ")");
      case NoiseKind::AmplitudeDamping: return py::str("NoiseChannel.amplitude_damping(gamma=" + value + ")");
    }
    return py::str("NoiseChannel(?)");
  });
}

std::array<PyMethodDef, 5> g_methods = {
    static_method("bit_flip", &bit_flip, kBitFlipDoc),
    static_method("phase_flip", &phase_flip, kPhaseFlipDoc),
    static_method("depolarizing", &depolarizing, kDepolarizingDoc),
    static_method("amplitude_damping", &amplitude_damping, kAmplitudeDampingDoc),
    noarg_method("__repr__", &repr, kReprDoc),
};

}  // namespace

void register_noise_channel(py::module_& m) {
  py::class_<PyNoiseChannel> cls(m, "NoiseChannel", kClassDoc, py::is_final());
  refuse_construction(cls);
  module_types().noise_channel = cls.ptr();
  add_methods(cls, g_methods);
}

}  // namespace velmora::python
