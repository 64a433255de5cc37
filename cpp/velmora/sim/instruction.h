// Circuit instructions: ten variants; control-flow bodies are immutable lists shared between copies.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/core/gates.h"
#include "velmora/core/noise.h"
#include "velmora/sim/index_list.h"

namespace velmora::sim {

struct Instruction;
using InstructionList = std::vector<Instruction>;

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

// A control-flow body. Its list never changes once built, so copies of a
// circuit share it and copying costs only the top level, however deep the
// bodies nest; edit() gives a private list when a change is really wanted.
// The nesting depth, the largest classical index and whether a Measure occurs
// are kept with it, so the builders never walk a body again.
class Body {
 public:
  Body();
  Body(InstructionList list);  // NOLINT: implicit by design, a list is a body
  Body(std::initializer_list<Instruction> list);

  const InstructionList& list() const;
  operator const InstructionList&() const { return list(); }  // NOLINT: reads as the list
  InstructionList::const_iterator begin() const { return list().begin(); }
  InstructionList::const_iterator end() const { return list().end(); }
  size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const Instruction& operator[](size_t i) const { return list()[i]; }

  // Copy on write: `change(list)` runs on a private copy when another body
  // shares the list, and the kept facts are taken again afterwards.
  template <typename Change>
  void edit(Change&& change) {
    change(own());
    summarise();
  }

  // 0 for a list without control flow; 1 + the deepest body inside otherwise.
  uint64_t depth() const;
  std::optional<uint64_t> max_cbit() const;
  bool has_measure() const;

 private:
  // The list with its facts, in one allocation: a body is one pointer wide.
  struct Node;
  InstructionList& own();
  void summarise();

  std::shared_ptr<Node> node_;
};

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
  Body then_body;
  std::optional<Body> else_body;  // absent differs from empty
};
struct WhileLoop {
  IndexList cbit_indices;
  uint64_t value = 0;
  Body body;
  uint64_t max_iters = 0;
};
struct ForLoop {
  uint64_t iterations = 0;
  Body body;
};
struct SwitchCase {
  std::optional<uint64_t> label;  // none = default case
  Body body;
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

struct Body::Node {
  InstructionList items;
  uint64_t depth = 0;
  std::optional<uint64_t> max_cbit;
  bool has_measure = false;
};

inline const InstructionList& Body::list() const { return node_->items; }
inline uint64_t Body::depth() const { return node_->depth; }
inline std::optional<uint64_t> Body::max_cbit() const { return node_->max_cbit; }
inline bool Body::has_measure() const { return node_->has_measure; }

// Nesting depth of one instruction: 0 for a gate, measurement, reset or
// noise; 1 + the depth of its bodies for control flow (an IfEq counts as one
// level around its instruction).
uint64_t instruction_depth(const Instruction& instruction);
// Largest classical index named anywhere in the list (MeasureAll names none).
std::optional<uint64_t> list_max_cbit(const InstructionList& list);
// True when the instruction is or contains a Measure (MeasureAll does not count).
bool instruction_has_measure(const Instruction& instruction);

// Debug rendering used in messages: "Measure { qubit: 0, cbit: 1 }".
std::string instruction_text(const Instruction& instruction);
std::string instruction_list_text(const InstructionList& list);
std::string index_list_text(const IndexList& list);

}  // namespace velmora::sim
