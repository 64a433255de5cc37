// Shared pieces of the extension module: borrows, argument parsing, conversions, texts and the entry guard.
#include "velmora/python/binding.h"

#include <cstdio>

#include "velmora/core/format.h"

namespace velmora::python {
namespace {

// Conversion messages of the binding layer.
constexpr const char* kNotInitialised = "{} object is not initialised";
constexpr const char* kCannotConvert = "'{}' object cannot be converted to '{}'";
constexpr const char* kStrNotIndexList = "'str' object cannot be converted to a list of indices";
constexpr const char* kTupleLength = "expected tuple of length 2, but got tuple of length {}";
constexpr const char* kNoConstructor = "No constructor defined for {}";

}  // namespace

// Each "{}" takes the next value in order. Once the values run out, any further "{}" is copied
// literally, and extra values are ignored. For example, fill_message("{} to {}", {"a"}) gives "a
// to {}". A lone '{' or '}' is always copied as it stands.
std::string fill_message(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && it != values.end()) {
      out += *it++;
      // Also steps past the '}' that was consumed along with the '{'.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

namespace {

// Uses the type's __qualname__, falling back to tp_name when the attribute is missing, is not a
// str, or cannot be encoded as UTF-8. Each fallback clears the Python error, so none stays
// pending.
std::string type_qualname(py::handle obj) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__qualname__");
  if (name == nullptr || !PyUnicode_Check(name)) {
    Py_XDECREF(name);
    PyErr_Clear();
    return Py_TYPE(obj.ptr())->tp_name;
  }
  const char* text = PyUnicode_AsUTF8(name);
  // The copy is taken before Py_DECREF(name) below because `text` points into the buffer owned by
  // `name`.
  std::string out = text != nullptr ? text : Py_TYPE(obj.ptr())->tp_name;
  if (text == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

// Gives the same "argument '<name>': " prefix that raise_argument_error adds, for type mismatches
// that this layer detects itself.
[[noreturn]] void raise_type_error(const char* arg, const std::string& message) {
  throw py::type_error("argument '" + std::string(arg) + "': " + message);
}

// `obj` must be an instance of the class wrapping T (the method descriptors
// and the argument conversions check the type first). An instance made by
// __new__ alone has no record yet and is refused.
template <typename T>
T& record_of(py::handle obj, const char* class_name) {
  // This cast relies on the caller's prior type check. holder_constructed() is false for an
  // instance made by __new__ without __init__, which is refused here.
  auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
  const py::detail::value_and_holder v_h = inst->get_value_and_holder();
  if (!v_h || !v_h.holder_constructed()) throw py::type_error(fill_message(kNotInitialised, {class_name}));
  return *v_h.value_ptr<T>();
}

}  // namespace

// A function-local static, so every translation unit sees the same table that registration fills.
ModuleTypes& module_types() {
  static ModuleTypes types;
  return types;
}

// ---------------------------------------------------------------------------
// Records and borrows.

PyCircuit& circuit_of(py::handle obj) { return record_of<PyCircuit>(obj, "Circuit"); }
PySimulationResult& result_of(py::handle obj) { return record_of<PySimulationResult>(obj, "SimulationResult"); }
PyNoiseChannel& noise_channel_of(py::handle obj) { return record_of<PyNoiseChannel>(obj, "NoiseChannel"); }

// Fails with RuntimeError while an exclusive hold exists. Any number of shared holds may coexist.
CircuitRef CircuitRef::shared(py::handle obj) {
  PyCircuit& rec = circuit_of(obj);
  if (!rec.borrow.try_shared()) {
    PyErr_SetString(PyExc_RuntimeError, kAlreadyMutablyBorrowed);
    throw py::error_already_set();
  }
  CircuitRef ref;
  // The new reference in owner_ keeps the PyCircuit alive, so ptr_ stays valid until the ref
  // releases its borrow.
  ref.owner_ = py::reinterpret_borrow<py::object>(obj);
  ref.ptr_ = &rec;
  ref.exclusive_ = false;
  return ref;
}

// Succeeds only when the flag is exactly 0. A single shared holder is enough to refuse it with
// "Already borrowed".
CircuitRef CircuitRef::exclusive(py::handle obj) {
  PyCircuit& rec = circuit_of(obj);
  if (!rec.borrow.try_exclusive()) {
    PyErr_SetString(PyExc_RuntimeError, kAlreadyBorrowed);
    throw py::error_already_set();
  }
  CircuitRef ref;
  ref.owner_ = py::reinterpret_borrow<py::object>(obj);
  ref.ptr_ = &rec;
  ref.exclusive_ = true;
  return ref;
}

// take_ownership hands the heap record to the new Python object, which deletes it when collected.
py::object new_result_object(sim::SimulationResult result, sim::RunRecord record) {
  return py::cast(new PySimulationResult(std::move(result), std::move(record)),
                  py::return_value_policy::take_ownership);
}

py::object new_noise_channel_object(const NoiseChannel& channel) {
  return py::cast(new PyNoiseChannel{channel}, py::return_value_policy::take_ownership);
}

py::object new_circuit_object(sim::Circuit circuit) {
  return py::cast(new PyCircuit(std::move(circuit)), py::return_value_policy::take_ownership);
}

// ---------------------------------------------------------------------------
// Argument parsing.

void ArgParser::check_positional_count(Py_ssize_t nargs) const {
  // Builds Python's own wording. For example, with 3 names, 1 required and 4 given, the message is
  // "f() takes from 1 to 3 positional arguments but 4 were given".
  const size_t n = names_.size();
  if (static_cast<size_t>(nargs) <= n) return;
  std::string msg = std::string(qualname_) + "() takes ";
  if (n_required_ == n) {
    msg += std::to_string(n) + (n == 1 ? " positional argument" : " positional arguments");
  } else {
    msg += "from " + std::to_string(n_required_) + " to " + std::to_string(n) + " positional arguments";
  }
  msg += " but " + std::to_string(nargs) + (nargs == 1 ? " was given" : " were given");
  throw py::type_error(msg);
}

// Finds the slot by linear search over the names. A non-str key never matches and is reported as
// '?'. An index below nargs means the slot was already filled positionally, and a non-null out[i]
// means an earlier keyword filled it. This relies on parse nulling `out` first.
void ArgParser::place_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs, PyObject** out) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names_[i]) == 0) {
      if (static_cast<Py_ssize_t>(i) < nargs || out[i] != nullptr) {
        throw py::type_error(std::string(qualname_) + "() got multiple values for argument '" + names_[i] + "'");
      }
      out[i] = value;
      return;
    }
  }
  std::string key_text = PyUnicode_Check(key) ? py::reinterpret_borrow<py::str>(key).cast<std::string>() : "?";
  throw py::type_error(std::string(qualname_) + "() got an unexpected keyword argument '" + key_text + "'");
}

// Only the first n_required slots are checked. The names are joined as "'a'", "'a' and 'b'", or
// "'a', 'b', and 'c'".
void ArgParser::check_missing(PyObject** out) const {
  std::vector<const char*> missing;
  for (size_t i = 0; i < n_required_; ++i) {
    if (out[i] == nullptr) missing.push_back(names_[i]);
  }
  if (missing.empty()) return;
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) {
    // For three names: at i=1 the separator is ", ", and at i=2 (the last) it is ", and ". Exactly
    // two names use " and ".
    if (i > 0) list += (missing.size() == 2) ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    list += "'" + std::string(missing[i]) + "'";
  }
  throw py::type_error(std::string(qualname_) + "() missing " + std::to_string(missing.size()) + " required " +
                       (missing.size() == 1 ? "positional argument: " : "positional arguments: ") + list);
}

// `out` must have size() slots, and it receives the caller's pointers without new references, so
// it is only valid during the call. Nulling must come before the keywords are placed, because the
// duplicate check reads out[i].
void ArgParser::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
  check_positional_count(nargs);
  for (size_t i = 0; i < names_.size(); ++i) out[i] = nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // In the vectorcall layout, keyword values follow the positional values in args, and their
    // names are in kwnames in the same order.
    for (Py_ssize_t k = 0; k < nkw; ++k) place_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, out);
  }
  check_missing(out);
}

void ArgParser::parse(PyObject* args, PyObject* kwargs, PyObject** out) const {
  // A null args tuple counts as no positional arguments.
  const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  check_positional_count(nargs);
  for (size_t i = 0; i < names_.size(); ++i) out[i] = nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(key, value, nargs, out);
  }
  check_missing(out);
}

// ---------------------------------------------------------------------------
// Conversions.

void raise_argument_error(const char* name) {
  // ExceptionMatches also accepts subclasses. After normalisation, however, only an exact
  // TypeError is rewritten; subclasses and other errors are restored untouched.
  if (PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (type == PyExc_TypeError) {
      // Only a plain TypeError gets the name; its text follows the prefix.
      std::string text = "?";
      // If str() or UTF-8 encoding fails, the text stays "?" and the secondary error is cleared
      // below.
      if (PyObject* s = PyObject_Str(value)) {
        if (const char* utf8 = PyUnicode_AsUTF8(s)) text = utf8;
        Py_DECREF(s);
      }
      PyErr_Clear();
      // The traceback is attached to the original exception before the local reference is dropped,
      // so the chained cause keeps it.
      if (traceback != nullptr) PyException_SetTraceback(value, traceback);
      Py_XDECREF(type);
      Py_XDECREF(traceback);
      PyErr_SetString(PyExc_TypeError, ("argument '" + std::string(name) + "': " + text).c_str());
      PyObject* new_type = nullptr;
      PyObject* new_value = nullptr;
      PyObject* new_tb = nullptr;
      PyErr_Fetch(&new_type, &new_value, &new_tb);
      PyErr_NormalizeException(&new_type, &new_value, &new_tb);
      // Chaining the original as __cause__ keeps its message and traceback visible under the
      // prefixed error.
      PyException_SetCause(new_value, value);  // steals `value`
      PyErr_Restore(new_type, new_value, new_tb);
    } else {
      PyErr_Restore(type, value, traceback);
    }
  }
  throw py::error_already_set();
}

// Non-int objects go through __index__, so a float is refused with a prefixed TypeError. A
// negative value or one above 2^64-1 raises OverflowError, which passes unchanged.
uint64_t arg_u64(py::handle obj, const char* name) {
  PyObject* o = obj.ptr();
  unsigned long long v = 0;
  if (PyLong_Check(o)) {
    v = PyLong_AsUnsignedLongLong(o);
  } else {
    PyObject* index = PyNumber_Index(o);
    if (index == nullptr) raise_argument_error(name);
    v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
  }
  // 2^64-1 is both a valid result and the error sentinel, so only a pending error decides. For
  // example, -1 returns the sentinel with OverflowError set.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) raise_argument_error(name);
  return static_cast<uint64_t>(v);
}

std::optional<uint64_t> arg_optional_u64(py::handle obj, const char* name) {
  // A null pointer is how ArgParser marks an omitted optional argument.
  if (obj.ptr() == nullptr || obj.is_none()) return std::nullopt;
  return arg_u64(obj, name);
}

double arg_f64(py::handle obj, const char* name) {
  // -1.0 is a legitimate value, so as in arg_u64, only a pending error signals failure. Objects
  // other than floats are converted by PyFloat_AsDouble itself.
  const double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred() != nullptr) raise_argument_error(name);
  return v;
}

std::string arg_str(py::handle obj, const char* name) {
  // Accepts str and its subclasses only. No other object is converted to text.
  if (!PyUnicode_Check(obj.ptr())) {
    raise_type_error(name, fill_message(kCannotConvert, {type_qualname(obj), "str"}));
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) raise_argument_error(name);
  // Uses the explicit size, so embedded NUL characters survive.
  return std::string(data, static_cast<size_t>(size));
}

namespace {

// Iterates a sequence (not a str), calling `each` per item.
template <typename Each>
void for_each_in_sequence(py::handle obj, const char* name, Each&& each) {
  // A str is a sequence, so it is refused first with its own message rather than being iterated
  // character by character.
  if (PyUnicode_Check(obj.ptr())) raise_type_error(name, kStrNotIndexList);
  // Objects that are iterable but not sequences, such as sets, dicts and generators, are refused
  // here.
  if (!PySequence_Check(obj.ptr())) {
    raise_type_error(name, fill_message(kCannotConvert, {type_qualname(obj), "Sequence"}));
  }
  py::object iter = py::reinterpret_steal<py::object>(PyObject_GetIter(obj.ptr()));
  if (!iter) raise_argument_error(name);
  while (true) {
    py::object item = py::reinterpret_steal<py::object>(PyIter_Next(iter.ptr()));
    // A null result means either the end of iteration or a failure, and only a pending error tells
    // them apart.
    if (!item) {
      if (PyErr_Occurred() != nullptr) raise_argument_error(name);
      break;
    }
    each(item);
  }
}

// Used only as a reservation hint. An object without a length clears the error and reserves
// nothing.
size_t size_hint(py::handle obj) {
  const Py_ssize_t n = PySequence_Size(obj.ptr());
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return static_cast<size_t>(n);
}

}  // namespace

sim::IndexList arg_index_list(py::handle obj, const char* name) {
  sim::IndexList out;
  // Reserves only for inputs that for_each_in_sequence will accept. Other inputs are refused there
  // with the proper message.
  if (PySequence_Check(obj.ptr()) && !PyUnicode_Check(obj.ptr())) out.reserve(size_hint(obj));
  for_each_in_sequence(obj, name, [&](py::handle item) { out.push_back(arg_u64(item, name)); });
  return out;
}

CircuitRef arg_circuit_shared(py::handle obj, const char* name) {
  // Accepts Circuit and its subclasses. The check must come before CircuitRef::shared, whose
  // record lookup assumes the type.
  if (!PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(module_types().circuit))) {
    raise_type_error(name, fill_message(kCannotConvert, {type_qualname(obj), "Circuit"}));
  }
  return CircuitRef::shared(obj);
}

NoiseChannel arg_noise_channel(py::handle obj, const char* name) {
  if (!PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(module_types().noise_channel))) {
    raise_type_error(name, fill_message(kCannotConvert, {type_qualname(obj), "NoiseChannel"}));
  }
  // Returns the stored channel by value, so the caller's copy is independent of the Python object.
  return noise_channel_of(obj).channel;
}

// If a later item fails, the unwinding destroys `out`, and each CircuitRef already taken releases
// its shared borrow.
std::vector<CaseArg> arg_switch_cases(py::handle obj, const char* name) {
  std::vector<CaseArg> out;
  for_each_in_sequence(obj, name, [&](py::handle item) {
    if (!PyTuple_Check(item.ptr())) {
      raise_type_error(name, fill_message(kCannotConvert, {type_qualname(item), "tuple"}));
    }
    const Py_ssize_t len = PyTuple_GET_SIZE(item.ptr());
    // For example, a 3-tuple gives "expected tuple of length 2, but got tuple of length 3".
    if (len != 2) raise_type_error(name, fill_message(kTupleLength, {std::to_string(len)}));
    CaseArg c;
    c.label = arg_optional_u64(PyTuple_GET_ITEM(item.ptr(), 0), name);
    c.body = arg_circuit_shared(PyTuple_GET_ITEM(item.ptr(), 1), name);
    out.push_back(std::move(c));
  });
  return out;
}

// ---------------------------------------------------------------------------
// Texts.

std::string quoted_text(std::string_view text) { return format_debug_str(text); }

// ---------------------------------------------------------------------------
// Entry guard.

namespace {

// The exception Python's signal handlers raised while the core was polling
// on this thread, kept until the unwinding reaches the entry guard.
struct PendingInterrupt {
  // Owned references fetched by python_interrupt_poll. They are null when nothing is pending.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
// Kept per thread, so the saved exception is found only by the entry guard running on the thread
// that polled.
thread_local PendingInterrupt PENDING_INTERRUPT;

// Without a saved exception, a plain KeyboardInterrupt is raised. After restoring, the slot is
// reset because PyErr_Restore took its references.
void restore_pending_interrupt() {
  PendingInterrupt& p = PENDING_INTERRUPT;
  if (p.type == nullptr) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return;
  }
  PyErr_Restore(p.type, p.value, p.traceback);  // steals the three references
  p = PendingInterrupt{};
}

// Maps each refusal kind to its Python exception. ValueError covers any value outside the
// enumerators.
PyObject* refusal_type(Refusal::Kind kind) {
  switch (kind) {
    case Refusal::Kind::Value: return PyExc_ValueError;
    case Refusal::Kind::Overflow: return PyExc_OverflowError;
    case Refusal::Kind::Memory: return PyExc_MemoryError;
  }
  return PyExc_ValueError;
}

}  // namespace

// Returns true to tell the core to stop. PyGILState_Ensure nests correctly whether or not this
// thread already holds the lock. A newer exception replaces, and releases, any one saved earlier.
bool python_interrupt_poll() {
  // Works with the lock released (a run) and held (the reader) alike.
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool stop = PyErr_CheckSignals() != 0;
  if (stop) {
    PendingInterrupt& p = PENDING_INTERRUPT;
    Py_XDECREF(p.type);
    Py_XDECREF(p.value);
    Py_XDECREF(p.traceback);
    PyErr_Fetch(&p.type, &p.value, &p.traceback);
  }
  PyGILState_Release(state);
  return stop;
}

// Must be called from inside a catch block, since it rethrows the active exception. The handlers
// are tried in order: error_already_set and builtin_exception both derive from std::exception, as
// does bad_alloc, so the generic std::exception handler has to come after them.
void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const Interrupted&) {
    restore_pending_interrupt();
  } catch (const Refusal& e) {
    PyErr_SetString(refusal_type(e.kind()), e.what());
  } catch (const FatalError& e) {
    PyErr_SetString(module_types().panic_exception, e.what());
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

// ---------------------------------------------------------------------------
// Member tables.

void add_methods(py::handle type, std::span<PyMethodDef> defs) {
  // Static entries become a PyCFunction with the type as its self, wrapped in staticmethod. Other
  // entries become method descriptors bound to the type, which check the receiver's type. An
  // existing attribute of the same name is overwritten.
  auto* tp = reinterpret_cast<PyTypeObject*>(type.ptr());
  for (PyMethodDef& def : defs) {
    py::object member;
    if ((def.ml_flags & METH_STATIC) != 0) {
      py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&def, type.ptr(), nullptr));
      if (!fn) throw py::error_already_set();
      member = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
    } else {
      member = py::reinterpret_steal<py::object>(PyDescr_NewMethod(tp, &def));
    }
    if (!member) throw py::error_already_set();
    if (PyObject_SetAttrString(type.ptr(), def.ml_name, member.ptr()) != 0) throw py::error_already_set();
  }
}

// Installs one getset descriptor under def->name. A failure to create or set it raises the pending
// Python error.
void add_getset(py::handle type, PyGetSetDef* def) {
  py::object member =
      py::reinterpret_steal<py::object>(PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(type.ptr()), def));
  if (!member) throw py::error_already_set();
  if (PyObject_SetAttrString(type.ptr(), def->name, member.ptr()) != 0) throw py::error_already_set();
}

namespace {

// Strips the module prefix from tp_name. For example, "velmora.Circuit" gives "No constructor
// defined for Circuit".
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  std::string_view name = type->tp_name;
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  PyErr_SetString(PyExc_TypeError, fill_message(kNoConstructor, {name}).c_str());
  return nullptr;
}

}  // namespace

// Replacing tp_new makes calling the class fail, while the new_*_object functions still create
// instances through py::cast.
void refuse_construction(py::handle type) { reinterpret_cast<PyTypeObject*>(type.ptr())->tp_new = refuse_new; }

}  // namespace velmora::python
