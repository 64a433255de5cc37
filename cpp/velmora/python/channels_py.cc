// NoiseChannel members for the Kraus-form channels: their constructors, width and operators.
#include <pybind11/numpy.h>

#include <complex>

#include "velmora/python/binding.h"

namespace velmora::python {
namespace {

// Messages.
constexpr const char* kKrausShape = "kraus: operator {} has shape {}, expected (2, 2) or (4, 4)";
// Raised when a later operator's dimension differs from the first one's. Only the first operator's
// shape is named, so a list of (2, 2) operators whose third entry is (4, 4) reports (2, 2).
constexpr const char* kKrausMixed = "kraus: every operator must have the shape of the first, {}";

// Docstrings.
constexpr const char* kPauliDoc =
    "pauli(px, py, pz)\n--\n\n"
    "Pauli channel: X, Y or Z with probabilities px, py, pz (each in [0, 1], sum at most 1).";
constexpr const char* kTwoQubitDepolarizingDoc =
    "two_qubit_depolarizing(p)\n--\n\n"
    "Two-qubit depolarizing channel: rho -> (1 - p) rho + p I/4 on a pair of qubits, p in [0, 1]. "
    "Place it with Circuit.add_channel or a NoiseModel rule on two-qubit gates.";
constexpr const char* kThermalRelaxationDoc =
    "thermal_relaxation(t1, t2, time)\n--\n\n"
    "Thermal relaxation over a gate of duration `time` (same unit as t1 and t2): amplitude damping "
    "with 1 - exp(-time/t1) and dephasing down to coherence exp(-time/t2), as Kraus operators. "
    "Refuses t2 > 2*t1. t1 may be inf.";
constexpr const char* kKrausDoc =
    "kraus(operators)\n--\n\n"
    "Channel from a list of Kraus operators (2x2 for one qubit, 4x4 for two, row-major over "
    "k = b(q0) + 2*b(q1)). The list must be complete: sum K^dagger K = I within 1e-10.";
constexpr const char* kNumQubitsDoc = "Number of qubits the channel acts on (1 or 2).";
constexpr const char* kKrausOperatorsDoc =
    "kraus_operators($self)\n--\n\nThe channel's Kraus operators as complex128 arrays.";

// Turns the optional result of a NoiseChannel factory into a Python object. An empty optional
// means the factory refused, and the text it wrote into the error string becomes the ValueError
// message. Because error is taken by reference, the body sees what the factory wrote while the
// arguments were evaluated.
py::object wrap(std::optional<NoiseChannel> channel, const std::string& error) {
  if (!channel) throw py::value_error(error);
  return new_noise_channel_object(*channel);
}

// Formats a NumPy shape the way Python prints a tuple. Shape 3 by 1 gives "(3, 1)", a 1-D shape of
// 3 gives "(3,)" with the trailing comma, and a zero-dimensional array gives "()".
std::string shape_text(const py::array& a) {
  std::string out = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) out += (i ? ", " : "") + std::to_string(a.shape(i));
  return out + (a.ndim() == 1 ? ",)" : ")");
}

// Collects the operators as flat row-major vectors. The first operator fixes the dimension, and
// every later one must match it. Dimension 4 selects a two-qubit channel and any other dimension
// one qubit. An empty sequence leaves dim at 0 and passes an empty list with width 1, so
// from_kraus alone decides the outcome.
py::object kraus(const py::sequence& operators) {
  std::vector<std::vector<Complex<double>>> ops;
  py::ssize_t dim = 0;
  std::string first_shape;
  for (size_t k = 0; k < operators.size(); ++k) {
    // forcecast lets real or integer input convert to complex128, and c_style yields a
    // C-contiguous buffer. The linear copy below therefore follows row-major order whatever the
    // input's strides are.
    auto a = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>::ensure(operators[k]);
    // ensure returns a null array when conversion fails, with the Python error already set, and
    // rethrowing keeps that error.
    if (!a) throw py::error_already_set();
    const bool square = a.ndim() == 2 && a.shape(0) == a.shape(1) && (a.shape(0) == 2 || a.shape(0) == 4);
    if (!square) throw py::value_error(fill_message(kKrausShape, {std::to_string(k), shape_text(a)}));
    if (k == 0) {
      dim = a.shape(0);
      first_shape = shape_text(a);
    } else if (a.shape(0) != dim) {
      throw py::value_error(fill_message(kKrausMixed, {first_shape}));
    }
    std::vector<Complex<double>> op(static_cast<size_t>(dim * dim));
    const std::complex<double>* src = a.data();
    for (size_t i = 0; i < op.size(); ++i) op[i] = {src[i].real(), src[i].imag()};
    ops.push_back(std::move(op));
  }
  std::string error;
  return wrap(NoiseChannel::from_kraus(std::move(ops), dim == 4 ? 2 : 1, &error), error);
}

// Uses the channel's stored Kraus list when it has one and otherwise builds the operators of the
// built-in channel. Each operator's size picks its matrix side: 16 entries become a 4x4 array and
// any other count a 2x2 one.
py::list kraus_operators(const NoiseChannel& ch) {
  std::vector<std::vector<Complex<double>>> ops;
  if (ch.kraus) {
    ops = ch.kraus->ops;
  } else {
    for (const auto& m : velmora::kraus_operators<double>(ch)) ops.emplace_back(m.begin(), m.end());
  }
  py::list out;
  for (const auto& op : ops) {
    const auto dim = static_cast<py::ssize_t>(op.size() == 16 ? 4 : 2);
    py::array_t<std::complex<double>> a({dim, dim});
    auto* dst = a.mutable_data();
    for (size_t i = 0; i < op.size(); ++i) dst[i] = {op[i].re, op[i].im};
    out.append(std::move(a));
  }
  return out;
}

}  // namespace

void register_noise_channel_extras(py::class_<PyNoiseChannel>& cls) {
  cls.def_static(
      "pauli",
      [](double px, double py, double pz) {
        std::string error;
        return wrap(NoiseChannel::pauli(px, py, pz, &error), error);
      },
      py::arg("px"), py::arg("py"), py::arg("pz"), kPauliDoc);
  cls.def_static(
      "two_qubit_depolarizing",
      [](double p) {
        std::string error;
        return wrap(NoiseChannel::two_qubit_depolarizing(p, &error), error);
      },
      py::arg("p"), kTwoQubitDepolarizingDoc);
  cls.def_static(
      "thermal_relaxation",
      [](double t1, double t2, double time) {
        std::string error;
        return wrap(NoiseChannel::thermal_relaxation(t1, t2, time, &error), error);
      },
      py::arg("t1"), py::arg("t2"), py::arg("time"), kThermalRelaxationDoc);
  cls.def_static("kraus", &kraus, py::arg("operators"), kKrausDoc);
  cls.def_property_readonly(
      "num_qubits", [](py::handle self) { return noise_channel_of(self).channel.width(); }, kNumQubitsDoc);
  cls.def(
      "kraus_operators", [](py::handle self) { return kraus_operators(noise_channel_of(self).channel); },
      kKrausOperatorsDoc);
}

}  // namespace velmora::python
