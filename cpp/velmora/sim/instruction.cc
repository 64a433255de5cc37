/*
 * Builds control-flow bodies, keeps a summary of facts about each one, and renders instructions as
 * debug text. A Body holds a shared Node with the list and its cached depth, largest classical
 * index and Measure flag. The constructors and edit() refill those facts through summarise().
 * summarise_one folds one instruction into running accumulators: nested bodies contribute their
 * cached facts, while IfEq chains are walked directly. The free query functions and
 * Body::summarise all go through facts_of. instruction_text and instruction_list_text call each
 * other through TextVisitor to render nested bodies.
 */
#include "velmora/sim/instruction.h"

#include <algorithm>

namespace velmora::sim {

// An empty list keeps the Node defaults (depth 0, no index, no Measure), which match what
// summarise() would give for it.
Body::Body() : node_(std::make_shared<Node>()) {}

Body::Body(InstructionList list) : node_(std::make_shared<Node>()) {
  node_->items = std::move(list);
  // The facts must be taken after the items are moved in; otherwise they stay at the defaults.
  summarise();
}

Body::Body(std::initializer_list<Instruction> list) : Body(InstructionList(list)) {}

InstructionList& Body::own() {
  // A shared node is cloned together with its cached facts, so other bodies keep the old list. The
  // clone's facts go stale once the caller changes it, which is why edit() calls summarise()
  // afterwards.
  if (node_.use_count() > 1) node_ = std::make_shared<Node>(*node_);
  return node_->items;
}

namespace {

void include_max(std::optional<uint64_t>& acc, std::optional<uint64_t> v) {
  // An empty v never changes acc; otherwise the larger value wins, so the order of arrival does
  // not matter.
  if (v && (!acc || *v > *acc)) acc = v;
}

void include_indices(std::optional<uint64_t>& acc, const IndexList& indices) {
  for (uint64_t v : indices) include_max(acc, v);
}

void include_body(const Body& body, uint64_t& depth, std::optional<uint64_t>& max_cbit, bool& has_measure) {
  // A body made only of gates has depth 0, so its owner gets depth 1. If a then_body holds a
  // ForLoop of gates, the ForLoop gives 1 and the IfElse gives 2.
  depth = std::max(depth, body.depth() + 1);
  include_max(max_cbit, body.max_cbit());
  has_measure = has_measure || body.has_measure();
}

// The facts one instruction adds to its list, from the facts its bodies keep.
void summarise_one(const Instruction& ins, uint64_t& depth, std::optional<uint64_t>& max_cbit, bool& has_measure) {
  if (const auto* m = std::get_if<Measure>(&ins.v)) {
    include_max(max_cbit, m->cbit);
    has_measure = true;
  } else if (const auto* i = std::get_if<IfEq>(&ins.v)) {
    // An IfEq wraps one instruction (a gate, from the builders); a chain of
    // them is walked in a loop.
    include_indices(max_cbit, i->cbit_indices);
    // levels counts the IfEq wrappers. IfEq(IfEq(gate)) reaches levels 2 with an inner depth of 0,
    // which gives depth 2.
    uint64_t levels = 1;
    const Instruction* inner = &*i->body;
    while (const auto* next = std::get_if<IfEq>(&inner->v)) {
      include_indices(max_cbit, next->cbit_indices);
      inner = &*next->body;
      ++levels;
    }
    uint64_t inner_depth = 0;
    // The innermost instruction is summarised with its own depth counter, so the wrappers add to
    // its depth rather than taking the max with it.
    summarise_one(*inner, inner_depth, max_cbit, has_measure);
    depth = std::max(depth, inner_depth + levels);
  } else if (const auto* ie = std::get_if<IfElse>(&ins.v)) {
    include_indices(max_cbit, ie->cbit_indices);
    include_body(ie->then_body, depth, max_cbit, has_measure);
    if (ie->else_body) include_body(*ie->else_body, depth, max_cbit, has_measure);
  } else if (const auto* w = std::get_if<WhileLoop>(&ins.v)) {
    include_indices(max_cbit, w->cbit_indices);
    include_body(w->body, depth, max_cbit, has_measure);
  } else if (const auto* f = std::get_if<ForLoop>(&ins.v)) {
    // A ForLoop names no classical indices and contributes only its body.
    include_body(f->body, depth, max_cbit, has_measure);
  } else if (const auto* s = std::get_if<Switch>(&ins.v)) {
    include_indices(max_cbit, s->cbit_indices);
    for (const auto& c : s->cases) include_body(c.body, depth, max_cbit, has_measure);
  }
}

struct ListFacts {
  uint64_t depth = 0;
  std::optional<uint64_t> max_cbit;
  bool has_measure = false;
};

ListFacts facts_of(const Instruction& ins) {
  ListFacts f;
  summarise_one(ins, f.depth, f.max_cbit, f.has_measure);
  return f;
}

ListFacts facts_of(const InstructionList& list) {
  ListFacts f;
  // Facts accumulate across the list: depth is the maximum over its instructions, not a sum.
  for (const Instruction& ins : list) summarise_one(ins, f.depth, f.max_cbit, f.has_measure);
  return f;
}

}  // namespace

void Body::summarise() {
  const ListFacts facts = facts_of(node_->items);
  node_->depth = facts.depth;
  node_->max_cbit = facts.max_cbit;
  node_->has_measure = facts.has_measure;
}

uint64_t instruction_depth(const Instruction& instruction) { return facts_of(instruction).depth; }

// A list with only gates or MeasureAll gives nullopt.
std::optional<uint64_t> list_max_cbit(const InstructionList& list) { return facts_of(list).max_cbit; }

bool instruction_has_measure(const Instruction& instruction) { return facts_of(instruction).has_measure; }

std::string index_list_text(const IndexList& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(list[i]);
  }
  return out + "]";
}

std::string instruction_list_text(const InstructionList& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += instruction_text(list[i]);
  }
  return out + "]";
}

namespace {

struct TextVisitor {
  std::string operator()(const ApplyGate& g) const {
    return "ApplyGate { gate: " + gate_debug_text(g.gate) + ", targets: " + index_list_text(g.targets) + " }";
  }
  std::string operator()(const ApplyNoise& n) const {
    // target2 is printed only for two-qubit channels, because it is unused otherwise.
    const std::string second = n.channel.width() == 2 ? ", target2: " + std::to_string(n.target2) : "";
    return "ApplyNoise { channel: " + noise_debug_text(n.channel) + ", target: " + std::to_string(n.target) +
           second + " }";
  }
  std::string operator()(const Measure& m) const {
    return "Measure { qubit: " + std::to_string(m.qubit) + ", cbit: " + std::to_string(m.cbit) + " }";
  }
  std::string operator()(const MeasureAll&) const { return "MeasureAll"; }
  std::string operator()(const Reset& r) const { return "Reset { qubit: " + std::to_string(r.qubit) + " }"; }
  std::string operator()(const IfEq& i) const {
    return "IfEq { cbit_indices: " + index_list_text(i.cbit_indices) + ", value: " + std::to_string(i.value) +
           ", body: " + instruction_text(*i.body) + " }";
  }
  std::string operator()(const IfElse& i) const {
    // An absent else renders as None, and an empty one as Some([]), which keeps the difference
    // visible.
    std::string else_text = i.else_body ? "Some(" + instruction_list_text(*i.else_body) + ")" : "None";
    return "IfElse { cbit_indices: " + index_list_text(i.cbit_indices) + ", value: " + std::to_string(i.value) +
           ", then_body: " + instruction_list_text(i.then_body) + ", else_body: " + else_text + " }";
  }
  std::string operator()(const WhileLoop& w) const {
    return "WhileLoop { cbit_indices: " + index_list_text(w.cbit_indices) + ", value: " + std::to_string(w.value) +
           ", body: " + instruction_list_text(w.body) + ", max_iters: " + std::to_string(w.max_iters) + " }";
  }
  std::string operator()(const ForLoop& f) const {
    return "ForLoop { iterations: " + std::to_string(f.iterations) + ", body: " + instruction_list_text(f.body) +
           " }";
  }
  std::string operator()(const Switch& s) const {
    std::string cases = "[";
    for (size_t i = 0; i < s.cases.size(); ++i) {
      if (i) cases += ", ";
      const auto& c = s.cases[i];
      // A default case has no label and renders as None.
      cases += "(" + (c.label ? "Some(" + std::to_string(*c.label) + ")" : std::string("None")) + ", " +
               instruction_list_text(c.body) + ")";
    }
    cases += "]";
    return "Switch { cbit_indices: " + index_list_text(s.cbit_indices) + ", cases: " + cases + " }";
  }
};

}  // namespace

std::string instruction_text(const Instruction& instruction) { return std::visit(TextVisitor{}, instruction.v); }

}  // namespace velmora::sim
