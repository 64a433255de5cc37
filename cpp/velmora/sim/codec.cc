/*
 * Converts circuits and run results to a binary form and back. Each encoding starts with a
 * four-byte magic and a version byte, followed by fields in native little-endian order, with
 * strings, lists and arrays preceded by a u64 count. Writer appends raw bytes to a string. Reader
 * walks a byte span and throws DecodeError on any malformed input; decode_circuit and decode_run
 * catch that error and return its text in place of a value. Instructions and bodies are written
 * recursively with the variant index as tag. Reading repeats several validity checks (operand
 * counts, distinct qubits, Kraus completeness, a single switch default, MPS bond shapes) and
 * bounds recursion depth and every count by the bytes that remain.
 */
#include "velmora/sim/codec.h"

#include <bit>
#include <cstring>
#include <memory>
#include <type_traits>

#include "velmora/mps/mps.h"

namespace velmora::sim {
namespace {

constexpr char kCircuitMagic[4] = {'V', 'L', 'M', 'C'};
constexpr char kRunMagic[4] = {'V', 'L', 'M', 'R'};
constexpr uint8_t kVersion = 1;
// Results: version 2 added the MPS chain; version 1 results (without it) still read.
constexpr uint8_t kRunVersion = 2;
// Bodies nest through recursion; deeper encodings are refused rather than
// risking the stack.
constexpr size_t kMaxDepth = 256;
constexpr uint64_t kMaxPlanCbits = uint64_t{1} << 32;

// Writer and Reader copy values' in-memory bytes with no conversion, so the stored layout is
// little-endian only on hosts where native order is little-endian.
static_assert(std::endian::native == std::endian::little, "the encoding is written in native little-endian order");

class Writer {
 public:
  // Appends the object's bytes exactly as they sit in memory; u8, u64 and f64 all go through here.
  void bytes(const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }
  void u8(uint8_t v) { bytes(&v, 1); }
  void u64(uint64_t v) { bytes(&v, 8); }
  void f64(double v) { bytes(&v, 8); }
  // A length prefix followed by the raw characters, with no terminator, so a string may contain
  // any byte.
  void str(const std::string& s) {
    u64(s.size());
    bytes(s.data(), s.size());
  }
  void indices(const IndexList& l) {
    u64(l.size());
    for (uint64_t v : l) u64(v);
  }
  std::string out;
};

struct DecodeError {
  std::string text;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  void bytes(void* p, size_t n) {
    // Compares n against the bytes that remain rather than computing pos_ + n, so a huge n cannot
    // wrap around and pass the check.
    if (n > b_.size() - pos_) fail("the data ends early");
    std::memcpy(p, b_.data() + pos_, n);
    pos_ += n;
  }
  uint8_t u8() {
    uint8_t v;
    bytes(&v, 1);
    return v;
  }
  uint64_t u64() {
    uint64_t v;
    bytes(&v, 8);
    return v;
  }
  double f64() {
    double v;
    bytes(&v, 8);
    return v;
  }
  // A count of items of at least `item_size` bytes each that the rest of the data could hold.
  size_t count(size_t item_size) {
    const uint64_t n = u64();
    // Bounds a count before anything is allocated for it: with 20 bytes left and item_size 8, at
    // most 2 items fit, so a count of 3 fails.
    if (item_size > 0 && n > (b_.size() - pos_) / item_size) fail("a length exceeds the data");
    return static_cast<size_t>(n);
  }
  std::string str() {
    const size_t n = count(1);
    std::string s(n, '\0');
    bytes(s.data(), n);
    return s;
  }
  IndexList indices() {
    // Each index takes 8 bytes, and that is the bound passed to count.
    IndexList l(count(8));
    for (auto& v : l) v = u64();
    return l;
  }
  bool done() const { return pos_ == b_.size(); }
  [[noreturn]] static void fail(const std::string& why) { throw DecodeError{why}; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Noise channels.

void write_channel(Writer& w, const NoiseChannel& ch) {
  w.u8(static_cast<uint8_t>(ch.kind));
  w.f64(ch.param);
  // Only Kraus channels carry data beyond the kind byte and the single parameter.
  if (ch.kind != NoiseKind::Kraus) return;
  const KrausChannel& k = *ch.kraus;
  w.str(k.name);
  w.u64(k.params.size());
  for (double p : k.params) w.f64(p);
  // The width is stored as one byte; read_channel accepts only 1 or 2.
  w.u8(static_cast<uint8_t>(k.n_qubits));
  w.u64(k.ops.size());
  // Every entry of each operator is written as its real part, then its imaginary part.
  for (const auto& op : k.ops)
    for (const auto& z : op) {
      w.f64(z.re);
      w.f64(z.im);
    }
}

NoiseChannel read_channel(Reader& r) {
  const uint8_t kind = r.u8();
  const double param = r.f64();
  std::string error;
  std::optional<NoiseChannel> ch;
  // The built-in kinds go through their checked factories, so a parameter out of range fails with
  // the factory's own error text.
  switch (static_cast<NoiseKind>(kind)) {
    case NoiseKind::BitFlip: ch = NoiseChannel::bit_flip(param, &error); break;
    case NoiseKind::PhaseFlip: ch = NoiseChannel::phase_flip(param, &error); break;
    case NoiseKind::Depolarizing: ch = NoiseChannel::depolarizing(param, &error); break;
    case NoiseKind::AmplitudeDamping: ch = NoiseChannel::amplitude_damping(param, &error); break;
    case NoiseKind::Kraus: {
      std::string name = r.str();
      std::vector<double> params(r.count(8));
      for (double& p : params) p = r.f64();
      const uint8_t n_qubits = r.u8();
      if (n_qubits != 1 && n_qubits != 2) Reader::fail("a noise channel has a bad width");
      // An n-qubit operator has 2^(2n) entries: 4 for one qubit, 16 for two.
      const size_t entries = size_t{1} << (2 * n_qubits);
      // Each operator needs at least 16 bytes per entry (two doubles), for example 256 bytes for a
      // two-qubit operator; count uses this to bound the operator count.
      std::vector<std::vector<Complex<double>>> ops(r.count(16 * entries));
      for (auto& op : ops) {
        op.resize(entries);
        for (auto& z : op) {
          z.re = r.f64();
          z.im = r.f64();
        }
      }
      // The completeness check runs again: a file can be edited.
      ch = NoiseChannel::from_kraus(std::move(ops), n_qubits, &error);
      if (ch) {
        // A fresh KrausChannel copy receives the stored name and params, so the channel ends up
        // owning its own copy rather than changing the one from_kraus produced.
        auto k = std::make_shared<KrausChannel>(*ch->kraus);
        k->name = std::move(name);
        k->params = std::move(params);
        ch->kraus = std::move(k);
      }
      break;
    }
    default: Reader::fail("unknown noise channel kind " + std::to_string(kind));
  }
  // A factory or from_kraus failure leaves ch empty and its message in `error`, which becomes the
  // decode error.
  if (!ch) Reader::fail(error);
  return *ch;
}

// ---------------------------------------------------------------------------
// Instructions.

void write_list(Writer& w, const InstructionList& list);

void write_instruction(Writer& w, const Instruction& ins) {
  // The tag is the variant index, so read_instruction's case numbers must follow the same order as
  // the alternatives of Instruction.
  w.u8(static_cast<uint8_t>(ins.v.index()));
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, ApplyGate>) {
          w.u8(static_cast<uint8_t>(op.gate.kind));
          // Every entry of params is written, whatever the gate kind, so the reader fills the same
          // fixed set.
          for (double p : op.gate.params) w.f64(p);
          w.indices(op.targets);
        } else if constexpr (std::is_same_v<Op, ApplyNoise>) {
          write_channel(w, op.channel);
          w.u64(op.target);
          w.u64(op.target2);
        } else if constexpr (std::is_same_v<Op, Measure>) {
          w.u64(op.qubit);
          w.u64(op.cbit);
        } else if constexpr (std::is_same_v<Op, MeasureAll>) {
        } else if constexpr (std::is_same_v<Op, Reset>) {
          w.u64(op.qubit);
        } else if constexpr (std::is_same_v<Op, IfEq>) {
          w.indices(op.cbit_indices);
          w.u64(op.value);
          // IfEq holds a single instruction, not a list, so no count comes before it.
          write_instruction(w, *op.body);
        } else if constexpr (std::is_same_v<Op, IfElse>) {
          w.indices(op.cbit_indices);
          w.u64(op.value);
          write_list(w, op.then_body);
          // A flag byte tells the reader whether an else list follows.
          w.u8(op.else_body ? 1 : 0);
          if (op.else_body) write_list(w, *op.else_body);
        } else if constexpr (std::is_same_v<Op, WhileLoop>) {
          w.indices(op.cbit_indices);
          w.u64(op.value);
          write_list(w, op.body);
          w.u64(op.max_iters);
        } else if constexpr (std::is_same_v<Op, ForLoop>) {
          w.u64(op.iterations);
          write_list(w, op.body);
        } else if constexpr (std::is_same_v<Op, Switch>) {
          w.indices(op.cbit_indices);
          w.u64(op.cases.size());
          for (const auto& c : op.cases) {
            // A 0 flag marks the default case, which has no label.
            w.u8(c.label ? 1 : 0);
            if (c.label) w.u64(*c.label);
            write_list(w, c.body);
          }
        }
      },
      ins.v);
}

void write_list(Writer& w, const InstructionList& list) {
  // The count comes first, so the reader can bound and reserve before it reads any element.
  w.u64(list.size());
  for (const auto& ins : list) write_instruction(w, ins);
}

InstructionList read_list(Reader& r, size_t depth);

// Values above 1 are refused rather than read as true, so each flag has exactly one valid byte.
bool read_flag(Reader& r) {
  const uint8_t v = r.u8();
  if (v > 1) Reader::fail("a flag byte is neither 0 nor 1");
  return v == 1;
}

Instruction read_instruction(Reader& r, size_t depth) {
  // Each nested body is read at depth + 1 starting from 0, so depths 0 through kMaxDepth pass and
  // the next level fails before it recurses.
  if (depth > kMaxDepth) Reader::fail("control flow is nested too deeply");
  const uint8_t tag = r.u8();
  // Tags 0 to 9 are, in order, ApplyGate, ApplyNoise, Measure, MeasureAll, Reset, IfEq, IfElse,
  // WhileLoop, ForLoop and Switch, matching the indices written by write_instruction.
  switch (tag) {
    case 0: {
      const uint8_t kind = r.u8();
      if (kind >= kGateKindCount) Reader::fail("unknown gate kind " + std::to_string(kind));
      Gate g{static_cast<GateKind>(kind), {}};
      for (double& p : g.params) p = r.f64();
      IndexList targets = r.indices();
      // The operand count must equal the gate's arity, and operands must be distinct, as add_gate
      // requires.
      if (targets.size() != g.arity()) Reader::fail("a gate has the wrong number of qubits");
      for (size_t i = 0; i < targets.size(); ++i)
        for (size_t j = i + 1; j < targets.size(); ++j)
          if (targets[i] == targets[j]) Reader::fail("a gate names one qubit twice");
      return ApplyGate{g, std::move(targets)};
    }
    case 1: {
      NoiseChannel ch = read_channel(r);
      const uint64_t t = r.u64(), t2 = r.u64();
      // Only two-qubit channels need distinct targets; a one-qubit channel's second target is not
      // checked.
      if (ch.width() == 2 && t == t2) Reader::fail("a two-qubit channel names one qubit twice");
      return ApplyNoise{std::move(ch), t, t2};
    }
    case 2: {
      const uint64_t q = r.u64();
      // The qubit is read in its own statement before the cbit, in the order write_instruction
      // wrote them.
      return Measure{q, r.u64()};
    }
    case 3: return MeasureAll{};
    case 4: return Reset{r.u64()};
    case 5: {
      IndexList c = r.indices();
      const uint64_t v = r.u64();
      return IfEq{std::move(c), v, Box<Instruction>(read_instruction(r, depth + 1))};
    }
    case 6: {
      IndexList c = r.indices();
      const uint64_t v = r.u64();
      InstructionList then_body = read_list(r, depth + 1);
      std::optional<InstructionList> else_body;
      if (read_flag(r)) else_body = read_list(r, depth + 1);
      return IfElse{std::move(c), v, std::move(then_body), std::move(else_body)};
    }
    case 7: {
      IndexList c = r.indices();
      const uint64_t v = r.u64();
      InstructionList body = read_list(r, depth + 1);
      // A braced initializer evaluates left to right, so the body is read before max_iters,
      // matching the write order.
      return WhileLoop{std::move(c), v, std::move(body), r.u64()};
    }
    case 8: {
      const uint64_t n = r.u64();
      return ForLoop{n, read_list(r, depth + 1)};
    }
    case 9: {
      IndexList c = r.indices();
      // Each case needs at least its flag byte and an 8-byte list count, 9 bytes in all.
      std::vector<SwitchCase> cases(r.count(9));
      bool has_default = false;
      for (auto& sc : cases) {
        if (read_flag(r)) {
          sc.label = r.u64();
        } else {
          // At most one unlabeled case may appear.
          if (has_default) Reader::fail("a switch has two default cases");
          has_default = true;
        }
        sc.body = read_list(r, depth + 1);
      }
      return Switch{std::move(c), std::move(cases)};
    }
    default: Reader::fail("unknown instruction tag " + std::to_string(tag));
  }
}

InstructionList read_list(Reader& r, size_t depth) {
  InstructionList out;
  // Each instruction takes at least its one-byte tag, so n is bounded by the remaining bytes and
  // the reserve below is bounded too.
  const size_t n = r.count(1);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(read_instruction(r, depth));
  return out;
}

void write_circuit(Writer& w, const Circuit& c) {
  w.u64(c.n_qubits);
  w.u64(c.n_cbits);
  w.f64(c.global_phase);
  write_list(w, c.instructions);
}

Circuit read_circuit(Reader& r) {
  // The fields are set directly rather than through the builders, in the order write_circuit wrote
  // them.
  Circuit c(r.u64());
  c.n_cbits = r.u64();
  c.global_phase = r.f64();
  c.instructions = read_list(r, 0);
  return c;
}

void write_header(Writer& w, const char (&magic)[4], uint8_t version) {
  w.bytes(magic, 4);
  w.u8(version);
}

// The version read, one of [oldest, newest].
uint8_t read_header(Reader& r, const char (&magic)[4], const char* what, uint8_t oldest, uint8_t newest) {
  char m[4];
  r.bytes(m, 4);
  // The magic is checked before the version, so data of another kind fails with "not a velmora
  // ..." rather than a version error.
  if (std::memcmp(m, magic, 4) != 0) Reader::fail(std::string("not a velmora ") + what + " encoding");
  const uint8_t version = r.u8();
  // Example: decode_run passes oldest 1 and newest 2, so version 0 or 3 is refused.
  if (version < oldest || version > newest) Reader::fail("unsupported encoding version " + std::to_string(version));
  return version;
}

// ---------------------------------------------------------------------------
// Results.

template <typename T>
void write_amps(Writer& w, std::span<const Complex<T>> amps) {
  w.u64(amps.size());
  // The count is in elements, not bytes; the amplitudes follow as the raw bytes of Complex<T>.
  w.bytes(amps.data(), amps.size() * sizeof(Complex<T>));
}

template <typename T>
std::vector<Complex<T>> read_amps(Reader& r) {
  // Bounding by sizeof(Complex<T>) keeps the vector no larger than the bytes that remain.
  std::vector<Complex<T>> out(r.count(sizeof(Complex<T>)));
  r.bytes(out.data(), out.size() * sizeof(Complex<T>));
  return out;
}

// Examples: length 8 with power 1 gives 3 qubits; length 16 with power 2 gives 2 qubits; length 8
// with power 2 fails because 3 bits do not split evenly; length 1 fails, so every width is at
// least 1.
uint64_t width_of(size_t length, size_t power) {
  // length must be 2^(power * n) for some n >= 1.
  if (length < 2 || (length & (length - 1)) != 0) Reader::fail("a state has a length that is not a power of two");
  const auto bits = static_cast<uint64_t>(std::countr_zero(length));
  if (bits % power != 0) Reader::fail("a density matrix is not square");
  return bits / power;
}

void write_counts(Writer& w, const Counts& counts) {
  w.u64(counts.size());
  for (const auto& [k, n] : counts) {
    w.str(k);
    w.u64(n);
  }
}

Counts read_counts(Reader& r) {
  Counts counts;
  // Each entry needs at least 16 bytes: the key's 8-byte length and its 8-byte count.
  const size_t n = r.count(16);
  for (size_t i = 0; i < n; ++i) {
    std::string k = r.str();
    // A key that appears twice keeps the later count.
    counts[std::move(k)] = r.u64();
  }
  return counts;
}

template <typename T>
DensityMatrix<T> read_density(Reader& r) {
  std::vector<Complex<T>> e = read_amps<T>(r);
  // The width is derived from the decoded length, so the decoded elements have exactly the size
  // the matrix expects.
  DensityMatrix<T> rho(width_of(e.size(), 2));
  rho.elements() = std::move(e);
  return rho;
}

template <typename T>
StateVector<T> read_state(Reader& r) {
  StateVector<T> s;
  s.amplitudes = read_amps<T>(r);
  // The width is derived from the amplitude count, so a vector whose length is not a power of two
  // is refused.
  s.n_qubits = width_of(s.amplitudes.size(), 1);
  return s;
}

// An MPS chain as it was: its sites' tensors bit for bit, so sampling it again
// repeats the original draws.
void write_chain(Writer& w, const mps::Mps& chain) {
  w.u64(chain.max_bond_dim);
  w.f64(chain.truncation_error_sum);
  w.u64(chain.sites.size());
  for (const mps::Tensor3& t : chain.sites) {
    w.u64(t.left);
    w.u64(t.right);
    write_amps<double>(w, t.data);
  }
}

std::shared_ptr<const mps::Mps> read_chain(Reader& r) {
  const uint64_t bond = r.u64();
  const double truncation = r.f64();
  // Each site takes at least its two bonds and its length.
  const size_t n = r.count(24);
  // A chain with no sites or a zero bond limit is refused.
  if (n == 0 || bond == 0) Reader::fail("an MPS chain is empty");
  auto chain = std::make_shared<mps::Mps>(n, bond);
  chain->truncation_error_sum = truncation;
  for (size_t i = 0; i < n; ++i) {
    mps::Tensor3& t = chain->sites[i];
    t.left = r.u64();
    t.right = r.u64();
    t.data = read_amps<double>(r);
    const size_t len = t.data.size();
    // A site's data must hold left * 2 * right entries: for example, left 2 and right 2 need 8
    // entries, since 8 % 4 == 0 and 8 / 4 == 2.
    const bool shaped = t.left > 0 && t.right > 0 && t.left <= len && len % (2 * t.left) == 0 && len / (2 * t.left) == t.right;
    // The first site's left bond must be 1, each later left bond must equal the previous site's
    // right bond, and the last site's right bond must be 1.
    const bool linked = i == 0 ? t.left == 1 : t.left == chain->sites[i - 1].right;
    if (!shaped || !linked || (i + 1 == n && t.right != 1)) Reader::fail("an MPS chain's bonds do not fit together");
  }
  return chain;
}

}  // namespace

std::string encode_circuit(const Circuit& circuit) {
  Writer w;
  write_header(w, kCircuitMagic, kVersion);
  write_circuit(w, circuit);
  return std::move(w.out);
}

std::variant<Circuit, std::string> decode_circuit(std::span<const uint8_t> bytes) {
  try {
    Reader r(bytes);
    // Circuits accept only the single current version.
    read_header(r, kCircuitMagic, "circuit", kVersion, kVersion);
    Circuit c = read_circuit(r);
    // Bytes left after the circuit are refused, so only exact encodings decode.
    if (!r.done()) Reader::fail("extra bytes after the circuit");
    return c;
  } catch (const DecodeError& e) {
    return e.text;
  }
}

std::string encode_run(const SimulationResult& result, const RunRecord& record) {
  Writer w;
  write_header(w, kRunMagic, kRunVersion);
  // The tag is the variant index: decode_run reads 0 to 4 as StatevectorF32, StatevectorF64,
  // DensityF32, DensityF64 and the MPS result.
  w.u8(static_cast<uint8_t>(result.index()));
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, StatevectorF32> || std::is_same_v<V, StatevectorF64>) {
          write_amps(w, v.state.span());
        } else if constexpr (std::is_same_v<V, DensityF32> || std::is_same_v<V, DensityF64>) {
          write_amps(w, v.density.data());
        } else {
          w.u8(v.statevector ? 1 : 0);
          if (v.statevector) write_amps<double>(w, *v.statevector);
          w.u64(v.n_qubits);
          w.u64(v.max_bond_dim);
          w.f64(v.final_norm_sq);
          w.f64(v.truncation_error_sum);
          w.u8(v.state ? 1 : 0);
          if (v.state) write_chain(w, *v.state);
        }
        write_counts(w, v.counts);
      },
      result);
  // The run record follows the result payload and its counts.
  w.u64(record.shots);
  w.u8(record.seed ? 1 : 0);
  if (record.seed) w.u64(*record.seed);
  w.f64(record.elapsed_seconds);
  const SamplingPlan& p = record.plan;
  w.u8(p.replayable ? 1 : 0);
  w.u8(p.measure_all ? 1 : 0);
  w.u64(p.measure_map.size());
  for (const auto& [q, c] : p.measure_map) {
    w.u64(q);
    w.u64(c);
  }
  w.u64(p.n_qubits);
  w.u64(p.n_cbits);
  w.u8(record.memory ? 1 : 0);
  if (record.memory) {
    w.u64(record.memory->size());
    for (const auto& k : *record.memory) w.str(k);
  }
  return std::move(w.out);
}

std::variant<EncodedRun, std::string> decode_run(std::span<const uint8_t> bytes) {
  try {
    Reader r(bytes);
    // Version 1 and version 2 results both decode; the version is kept to decide whether a chain
    // flag is present.
    const uint8_t version = read_header(r, kRunMagic, "result", 1, kRunVersion);
    const uint8_t tag = r.u8();
    std::optional<SimulationResult> result;
    switch (tag) {
      case 0: {
        StatevectorF32 v{read_state<float>(r), {}};
        v.counts = read_counts(r);
        result = std::move(v);
        break;
      }
      case 1: {
        StatevectorF64 v{read_state<double>(r), {}};
        v.counts = read_counts(r);
        result = std::move(v);
        break;
      }
      case 2: {
        DensityF32 v{read_density<float>(r), {}};
        v.counts = read_counts(r);
        result = std::move(v);
        break;
      }
      case 3: {
        DensityF64 v{read_density<double>(r), {}};
        v.counts = read_counts(r);
        result = std::move(v);
        break;
      }
      case 4: {
        MpsF64 v;
        if (read_flag(r)) v.statevector = read_amps<double>(r);
        v.n_qubits = r.u64();
        // A dense vector that is present must have 2^n_qubits entries.
        if (v.statevector && width_of(v.statevector->size(), 1) != v.n_qubits)
          Reader::fail("an MPS result's vector does not match its width");
        v.max_bond_dim = r.u64();
        v.final_norm_sq = r.f64();
        v.truncation_error_sum = r.f64();
        // Only version 2 encodings carry the chain flag; a version 1 result decodes with no chain.
        if (version >= 2 && read_flag(r)) {
          v.state = read_chain(r);
          if (v.state->n_qubits != v.n_qubits) Reader::fail("an MPS result's chain does not match its width");
        }
        v.counts = read_counts(r);
        result = std::move(v);
        break;
      }
      default: Reader::fail("unknown result kind " + std::to_string(tag));
    }
    RunRecord record;
    record.shots = r.u64();
    if (read_flag(r)) record.seed = r.u64();
    record.elapsed_seconds = r.f64();
    SamplingPlan& p = record.plan;
    p.replayable = read_flag(r);
    p.measure_all = read_flag(r);
    // Each map entry is two u64 values, 16 bytes, and that bounds the resize.
    p.measure_map.resize(r.count(16));
    for (auto& [q, c] : p.measure_map) {
      q = static_cast<size_t>(r.u64());
      c = static_cast<size_t>(r.u64());
    }
    p.n_qubits = r.u64();
    p.n_cbits = r.u64();
    // Sampling again builds a register of n_cbits bytes.
    if (p.n_cbits > kMaxPlanCbits) Reader::fail("a result's classical register is implausibly wide");
    if (read_flag(r)) {
      // Each string needs at least its 8-byte length prefix.
      std::vector<std::string> memory(r.count(8));
      for (auto& k : memory) k = r.str();
      record.memory = std::move(memory);
    }
    if (!r.done()) Reader::fail("extra bytes after the result");
    // Every case that does not throw sets result, so it holds a value here.
    return EncodedRun{std::move(*result), std::move(record)};
  } catch (const DecodeError& e) {
    return e.text;
  }
}

}  // namespace velmora::sim
