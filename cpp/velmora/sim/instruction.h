// Circuit instructions: ten variants with owned, deep-copied bodies nested to any depth.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/core/gates.h"
#include "velmora/core/noise.h"

namespace velmora::sim {

struct Instruction;
using InstructionList = std::vector<Instruction>;
using IndexList = std::vector<uint64_t>;

// Owns exactly one value on the heap and copies it deeply.
template <typename T>
class Box {
 public:
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

struct GateAngleForms;  // symbolic angles, sim/parameters.h

struct ApplyGate {
  Gate gate;
  IndexList targets;  // operand order of the gate: controls first
  // Set while some angle is still an expression of named parameters; those
  // slots of gate.params then hold 0 and the gate cannot run. Shared and
  // immutable, so copying a circuit copies a pointer.
  std::shared_ptr<const GateAngleForms> forms = nullptr;
};
struct ApplyNoise {
  NoiseChannel channel;
  uint64_t target = 0;
  uint64_t target2 = 0;  // second qubit of a two-qubit channel, else unused

  // The channel's qubits: {target} or {target, target2}.
  IndexList targets() const {
    return channel.width() == 2 ? IndexList{target, target2} : IndexList{target};
  }
};
struct Measure {
  uint64_t qubit = 0;
  uint64_t cbit = 0;
};
struct MeasureAll {};
struct Reset {
  uint64_t qubit = 0;
};
struct IfEq {
  IndexList cbit_indices;
  uint64_t value = 0;
  Box<Instruction> body;
};
struct IfElse {
  IndexList cbit_indices;
  uint64_t value = 0;
  InstructionList then_body;
  std::optional<InstructionList> else_body;  // absent differs from empty
};
struct WhileLoop {
  IndexList cbit_indices;
  uint64_t value = 0;
  InstructionList body;
  uint64_t max_iters = 0;
};
struct ForLoop {
  uint64_t iterations = 0;
  InstructionList body;
};
struct SwitchCase {
  std::optional<uint64_t> label;  // none = default case
  InstructionList body;
};
struct Switch {
  IndexList cbit_indices;
  std::vector<SwitchCase> cases;
};

// Variant order is the instruction tag order.
struct Instruction {
  using Variant = std::variant<ApplyGate, ApplyNoise, Measure, MeasureAll, Reset, IfEq, IfElse, WhileLoop,
                               ForLoop, Switch>;
  Variant v;

  template <typename V>
  Instruction(V value) : v(std::move(value)) {}  // NOLINT: implicit by design

  template <typename V>
  bool is() const { return std::holds_alternative<V>(v); }
  template <typename V>
  const V& as() const { return std::get<V>(v); }
  template <typename V>
  V& as() { return std::get<V>(v); }
};

// Debug rendering used in messages: "Measure { qubit: 0, cbit: 1 }".
std::string instruction_text(const Instruction& instruction);
std::string instruction_list_text(const InstructionList& list);
std::string index_list_text(const IndexList& list);

}  // namespace velmora::sim
