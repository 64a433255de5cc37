// SimulationResult read-out beyond counts: per-shot memory, marginals, more shots from the final state, dicts, pickling.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>

#include "velmora/sim/codec.h"
#include "velmora/python/binding.h"

namespace velmora::python {
namespace {

using sim::MpsF64;

// Messages.
constexpr const char* kNoMemory = "memory(): the run kept no per-shot memory; run it with memory=True";
// Both {} are decimal text: the offending bit index and the key width.
constexpr const char* kMarginalRange = "marginal_counts(): bit {} is outside the {}-bit keys";
constexpr const char* kMarginalDuplicate = "marginal_counts(): bit {} is listed twice";
constexpr const char* kCannotSample = "sample_counts(): {}";
constexpr const char* kBadBytes = "SimulationResult.from_bytes: {}";

// Docstrings.
constexpr const char* kMemoryDoc =
    "memory($self)\n--\n\nEach shot's key (list of str), in shot order. Needs run(..., memory=True).";
constexpr const char* kMemoryArrayDoc =
    "memory_array($self)\n--\n\n"
    "The per-shot keys as a uint8 array of shape (shots, bits); column j is character j of the key "
    "(most significant bit first, as in counts). Needs run(..., memory=True).";
constexpr const char* kMarginalDoc =
    "marginal_counts($self, bits)\n--\n\n"
    "Counts over the listed bits only (bit 0 is the last character of a key). The marginal key holds the "
    "listed bits from the highest index down to the lowest.";
constexpr const char* kSampleCountsDoc =
    "sample_counts($self, shots, seed=None)\n--\n\n"
    "Draws `shots` new shots from the stored final state with the run's own sampler: the counts equal those "
    "of a fresh run of the same circuit with that seed. Refused for runs that took the per-shot path.";
constexpr const char* kToDictDoc =
    "to_dict($self)\n--\n\n"
    "counts, shots, seed, backend, precision (the one actually used), elapsed_seconds, the MPS figures "
    "(or None) and memory (when kept) as a plain dict.";
constexpr const char* kToBytesDoc =
    "to_bytes($self)\n--\n\nThe result as bytes (state, counts and run record); pickling uses the same form.";
constexpr const char* kFromBytesDoc = "from_bytes(data)\n--\n\nThe result encoded by to_bytes.";

py::dict counts_dict(const sim::Counts& counts) {
  py::dict out;
  for (const auto& [key, n] : counts) out[py::str(key)] = py::int_(n);
  return out;
}

// Raises ValueError unless the run kept memory; the returned reference points into the result's
// record.
const std::vector<std::string>& memory_of(py::handle self) {
  const auto& rec = result_of(self).record;
  if (!rec.memory) throw py::value_error(kNoMemory);
  return *rec.memory;
}

// Width comes from the first key and empty memory gives shape (0, 0); '1' becomes 1, any other
// character 0, and a shorter key is padded with zeros, so keys ["10", "01"] give [[1, 0], [0, 1]].
py::array memory_array(py::handle self) {
  const auto& memory = memory_of(self);
  const size_t width = memory.empty() ? 0 : memory.front().size();
  py::array_t<uint8_t> out({static_cast<py::ssize_t>(memory.size()), static_cast<py::ssize_t>(width)});
  uint8_t* dst = out.mutable_data();
  for (const auto& key : memory)
    for (size_t j = 0; j < width; ++j) *dst++ = (j < key.size() && key[j] == '1') ? 1 : 0;
  return out;
}

py::dict marginal_counts(py::handle self, const std::vector<uint64_t>& bits) {
  const sim::Counts& counts = counts_of(result_of(self).result);
  // Width is taken from the first counts key, so with empty counts any listed bit is out of range.
  const size_t width = counts.empty() ? 0 : counts.begin()->first.size();
  std::vector<uint64_t> sorted = bits;
  // Sorting lets the range and duplicate checks run in one pass and makes the listed order
  // irrelevant: [0, 2] and [2, 0] give the same keys.
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i] >= width)
      throw py::value_error(fill_message(kMarginalRange, {std::to_string(sorted[i]), std::to_string(width)}));
    if (i > 0 && sorted[i] == sorted[i - 1])
      throw py::value_error(fill_message(kMarginalDuplicate, {std::to_string(sorted[i])}));
  }
  sim::Counts out;
  for (const auto& [key, n] : counts) {
    std::string m;
    // Bit b is character width-1-b of the key, taken from the highest listed bit down: key "101"
    // with bits [0, 1] reads bit 1 as '0' and bit 0 as '1', giving "01".
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) m += key[width - 1 - *it];
    // Keys that agree on the listed bits merge their counts.
    out[m] += n;
  }
  return counts_dict(out);
}

py::dict sample_counts(py::handle self, uint64_t shots, std::optional<uint64_t> seed) {
  const PySimulationResult& r = result_of(self);
  std::variant<std::vector<std::string>, std::string> keys;
  {
    // The GIL is dropped only around seeding and replay, which touch C++ data alone; the error and
    // the dict are built after it is taken back.
    py::gil_scoped_release release;
    sim::ChaCha12Rng rng = sim::make_run_rng(seed);
    keys = sim::replay_keys(r.result, r.record.plan, shots, rng);
  }
  // replay_keys returns either the keys or a reason text; a reason becomes ValueError
  // "sample_counts(): <reason>".
  if (auto* why = std::get_if<std::string>(&keys)) throw py::value_error(fill_message(kCannotSample, {*why}));
  return counts_dict(sim::tally(std::get<std::vector<std::string>>(keys)));
}

py::dict to_dict(py::handle self) {
  const PySimulationResult& r = result_of(self);
  py::dict out;
  out["counts"] = counts_dict(counts_of(r.result));
  out["shots"] = py::int_(r.record.shots);
  // None when the record holds no seed.
  out["seed"] = r.record.seed ? py::object(py::int_(*r.record.seed)) : py::object(py::none());
  // backend and precision are read through the Python properties, so the dict holds exactly what
  // those attributes return.
  out["backend"] = py::handle(self).attr("backend");
  out["precision"] = py::handle(self).attr("precision");
  out["elapsed_seconds"] = py::float_(r.record.elapsed_seconds);
  // Only MPS results get the nested dict; every other kind stores None under "mps".
  if (const auto* mps = std::get_if<MpsF64>(&r.result)) {
    py::dict m;
    m["max_bond_dim"] = py::int_(mps->max_bond_dim);
    m["final_norm_sq"] = py::float_(mps->final_norm_sq);
    m["truncation_error_sum"] = py::float_(mps->truncation_error_sum);
    out["mps"] = m;
  } else {
    out["mps"] = py::none();
  }
  // When no memory was kept the "memory" key is left out entirely, not set to None.
  if (r.record.memory) {
    py::list mem;
    for (const auto& k : *r.record.memory) mem.append(py::str(k));
    out["memory"] = mem;
  }
  return out;
}

py::bytes to_bytes(py::handle self) {
  const PySimulationResult& r = result_of(self);
  // The same encoding __reduce__ uses; decode_result reads it back.
  return py::bytes(sim::encode_run(r.result, r.record));
}

py::object decode_result(py::handle data) {
  // PyBytes_Check accepts bytes and its subclasses; bytearray or memoryview raise TypeError here.
  if (!PyBytes_Check(data.ptr())) throw py::type_error("argument 'data': expected bytes");
  char* ptr = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &ptr, &len) != 0) throw py::error_already_set();
  // The span points straight into the bytes object's buffer, which the caller's argument keeps
  // alive for the whole decode.
  auto decoded = sim::decode_run({reinterpret_cast<const uint8_t*>(ptr), static_cast<size_t>(len)});
  // A decode failure comes back as text and becomes ValueError prefixed with
  // "SimulationResult.from_bytes: ".
  if (auto* error = std::get_if<std::string>(&decoded)) throw py::value_error(fill_message(kBadBytes, {*error}));
  auto& run = std::get<sim::EncodedRun>(decoded);
  return new_result_object(std::move(run.result), std::move(run.record));
}

PyObject* from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"data"};
    static const ArgParser parser("SimulationResult.from_bytes", kNames, 1);
    PyObject* in[1];
    parser.parse(args, nargs, kwnames, in);
    return decode_result(in[0]);
  });
}

PyMethodDef g_from_bytes = static_method("from_bytes", &from_bytes, kFromBytesDoc);

}  // namespace

void register_result_extras(py::class_<PySimulationResult>& cls) {
  cls.def("memory", [](py::handle self) { return memory_of(self); }, kMemoryDoc);
  cls.def("memory_array", &memory_array, kMemoryArrayDoc);
  cls.def("marginal_counts", &marginal_counts, py::arg("bits"), kMarginalDoc);
  cls.def("sample_counts", &sample_counts, py::arg("shots"), py::arg("seed") = py::none(), kSampleCountsDoc);
  cls.def("to_dict", &to_dict, kToDictDoc);
  cls.def("to_bytes", &to_bytes, kToBytesDoc);
  // A plain static method, so pickle can name it (pybind11's function records cannot be pickled).
  add_methods(cls, std::span(&g_from_bytes, 1));
  // Pickle stores (SimulationResult.from_bytes, (bytes,)), so unpickling goes through
  // decode_result; cls_handle is a non-owning handle to the class.
  cls.def("__reduce__", [cls_handle = py::handle(cls)](py::handle self) {
    return py::make_tuple(cls_handle.attr("from_bytes"), py::make_tuple(to_bytes(self)));
  });
}

}  // namespace velmora::python
