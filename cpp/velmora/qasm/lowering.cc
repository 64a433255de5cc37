/*
 * Lowers a parsed Program into a sim::Circuit in two passes. collect_declarations walks the
 * top-level statements first, laying out qubit and classical registers as contiguous index ranges
 * in declaration order, recording gate definitions and input names, and refusing unsupported
 * includes and opaque gates. run then builds a circuit of the total qubit width and lowers each
 * statement: gate calls resolve their arguments to index ranges, broadcast them, and either emit a
 * library gate through apply_named_gate or expand a user definition recursively with an Env
 * binding its parameters and qubits. Every emitted instruction is charged against the limits read
 * once at construction, and control-flow bodies are lowered into scratch circuits whose
 * instruction lists go to the circuit's control-flow builders. Calls whose angles use input
 * parameters are lowered symbolically from several sample expansions.
 */
#include "velmora/qasm/lowering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "velmora/core/format.h"
#include "velmora/core/interrupt.h"
#include "velmora/core/limits.h"
#include "velmora/qasm/gates_lib.h"
#include "velmora/qasm/lexer.h"
#include "velmora/sim/parameters.h"

namespace velmora::qasm {
namespace {

// Lower-error messages; each {} is filled in order. Names and paths appear
// in double quotes, as debug_quoted writes them.
constexpr std::string_view kDuplicateQreg = "duplicate qreg/qubit declaration {}";
constexpr std::string_view kDuplicateCreg = "duplicate creg/bit declaration {}";
constexpr std::string_view kQregTotalOverflow = "qreg/qubit declaration {} makes the total qubit count overflow";
constexpr std::string_view kCregTotalOverflow = "creg/bit declaration {} makes the total bit count overflow";
constexpr std::string_view kDuplicateGate = "duplicate gate definition {}";
constexpr std::string_view kUndefinedQreg = "undefined qreg/qubit register {}";
constexpr std::string_view kUndefinedCreg = "undefined creg/bit register {}";
constexpr std::string_view kIndexedGateQubit = "indexed qubit '{}[{}]' inside gate body not allowed";
constexpr std::string_view kUndefinedParam = "undefined parameter {} in expression";
constexpr std::string_view kMeasureMismatch = "measure at line {}:{}: qubit/cbit broadcast size mismatch ({} vs {})";
constexpr std::string_view kBroadcastMismatch = "gate '{}' at line {}:{}: broadcast size mismatch ({} vs {})";
constexpr std::string_view kEmptyOperand =
    "gate '{}' at line {}:{}: register {} has size 0 and cannot be a gate operand";
constexpr std::string_view kUserParamCount = "gate {} expected {} parameters, got {}";
constexpr std::string_view kAtLine = "at line {}:{}: {}";
constexpr std::string_view kInputNeedsV3 = "input declaration at line {}:{} needs OPENQASM 3";
constexpr std::string_view kDuplicateInput = "duplicate input declaration {}";
constexpr std::string_view kNonAffineInput =
    "input parameter {} is used in a non-affine expression in gate '{}' at line {}:{}";
constexpr std::string_view kTooManyInstructions =
    "the program expands to more than {} instructions (the instruction limit; "
    "velmora.set_limits(max_instructions=...) raises it)";
constexpr std::string_view kQregTooLarge =
    "qreg/qubit declaration {} of {} qubits is larger than the register size limit ({}; "
    "velmora.set_limits(max_register_size=...) raises it)";
constexpr std::string_view kCregTooLarge =
    "creg/bit declaration {} of {} bits is larger than the register size limit ({}; "
    "velmora.set_limits(max_register_size=...) raises it)";
constexpr std::string_view kZeroForStep = "for loop at line {}:{}: range step must not be 0";

// Unsupported features: the feature text and the milestone that plans it.
constexpr std::string_view kIncludeFeature =
    "include of {} at line {}:{} not supported (only qelib1.inc / stdgates.inc)";
constexpr std::string_view kIncludeMilestone = "v0.4+";
constexpr std::string_view kOpaqueFeature = "opaque gate declaration {} at line {}:{} not supported";
constexpr std::string_view kOpaqueMilestone = "v0.5";
constexpr std::string_view kSkippedFeature = "OpenQASM 3.0 '{}' (dynamic circuits) at line {}:{}";
constexpr std::string_view kSkippedMilestone = "v0.5";

constexpr double kPi = 3.141592653589793;

std::string num(uint64_t v) { return std::to_string(v); }

// The message carries no position; callers that know one add it with with_loc.
[[noreturn]] void fail_lower(std::string message) { throw QasmError(QasmError::Lower{std::move(message)}); }

// A declared register: its indices are offset ... offset + size - 1.
struct Register {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// A resolved register argument: `count` consecutive indices from `first`
// (registers are contiguous, so no list needs to be built).
struct IndexRange {
  uint64_t first = 0;
  uint64_t count = 0;

  // A one-qubit range gives the same index for every k, which pairs a single qubit with each
  // element of a broadcast; for cx q[0], r with r of size 3 the control stays at q[0] for all
  // three gates.
  uint64_t at(uint64_t k) const { return count == 1 ? first : first + k; }
};

double apply_binop(Expr::BinOpKind op, double lhs, double rhs) {
  switch (op) {
    case Expr::BinOpKind::Add: return lhs + rhs;
    case Expr::BinOpKind::Sub: return lhs - rhs;
    case Expr::BinOpKind::Mul: return lhs * rhs;
    case Expr::BinOpKind::Div: return lhs / rhs;
    case Expr::BinOpKind::Pow: return std::pow(lhs, rhs);
  }
  // Only reached for a value outside the enumerators.
  return std::numeric_limits<double>::quiet_NaN();
}

double apply_func(Expr::Func func, double x) {
  switch (func) {
    case Expr::Func::Sin: return std::sin(x);
    case Expr::Func::Cos: return std::cos(x);
    case Expr::Func::Tan: return std::tan(x);
    case Expr::Func::Exp: return std::exp(x);
    case Expr::Func::Ln: return std::log(x);
    case Expr::Func::Sqrt: return std::sqrt(x);
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// Values low, low + step, ... up to high (down to high for a negative step).
// Both bounds are non-negative, so every difference fits in 64 unsigned bits.
uint64_t for_iterations(int64_t low, int64_t high, int64_t step) {
  // Example: low 0, high 10, step 3 gives 10 / 3 + 1 = 4 values (0, 3, 6, 9); low 5, high 1, step
  // -2 gives down 2 and 4 / 2 + 1 = 3 values (5, 3, 1).
  const auto ulow = static_cast<uint64_t>(low);
  const auto uhigh = static_cast<uint64_t>(high);
  // A range running against the step's direction has no iterations.
  if (step > 0) return high < low ? 0 : (uhigh - ulow) / static_cast<uint64_t>(step) + 1;
  const uint64_t down = uint64_t{0} - static_cast<uint64_t>(step);  // |step|, also for INT64_MIN
  return low < high ? 0 : (ulow - uhigh) / down + 1;
}

// One-shot lowering of one program; it keeps a reference to the program, and gates_ borrows names
// from it, so the program must outlive it.
class Lowering {
 public:
  // The limits are read once here, so a change to them during lowering has no effect on this run.
  explicit Lowering(const Program& program) : program_(program), limits_(current_limits()) {
    for (std::string_view name : builtin_gate_names()) builtins_.emplace(name, 1);
  }

  // Declarations are collected first because the circuit's width is needed to build it, and so
  // that calls placed before a qreg or gate definition still resolve.
  sim::Circuit run() {
    collect_declarations();
    sim::Circuit circuit(n_qubits_);
    for (const Stmt& stmt : program_.stmts) lower_stmt(circuit, stmt);
    return circuit;
  }

 private:
  // ---- First pass: registers, gate definitions, includes, opaque ----

  void collect_declarations() {
    // Only top-level statements are collected; declarations inside blocks reach lower_stmt and are
    // ignored there.
    for (const Stmt& stmt : program_.stmts) {
      if (const auto* inc = std::get_if<Stmt::Include>(&stmt.node)) {
        // The path must match one of the two names exactly; library gates are available whether or
        // not either is included.
        if (inc->path != "qelib1.inc" && inc->path != "stdgates.inc") {
          throw QasmError(QasmError::Unsupported{
              fill_message(kIncludeFeature, {debug_quoted(inc->path), num(inc->line), num(inc->col)}),
              std::string(kIncludeMilestone)});
        }
      } else if (const auto* q = std::get_if<Stmt::QregDecl>(&stmt.node)) {
        // The size limit is checked before the duplicate and overflow checks in declare.
        check_register_size(kQregTooLarge, q->name, q->size);
        declare(qregs_, n_qubits_, q->name, q->size, kDuplicateQreg, kQregTotalOverflow);
      } else if (const auto* c = std::get_if<Stmt::CregDecl>(&stmt.node)) {
        check_register_size(kCregTooLarge, c->name, c->size);
        declare(cregs_, n_cbits_declared_, c->name, c->size, kDuplicateCreg, kCregTotalOverflow);
      } else if (const auto* def = std::get_if<Stmt::GateDef>(&stmt.node)) {
        // A definition may reuse a library gate's name; it is recorded like any other and passed
        // to apply_named_gate as user_defined.
        if (!gates_.emplace(def->decl.name, &def->decl).second) {
          fail_lower(fill_message(kDuplicateGate, {debug_quoted(def->decl.name)}));
        }
      } else if (const auto* in = std::get_if<Stmt::InputDecl>(&stmt.node)) {
        // Inputs need an OPENQASM 3 program, and their declaration order fixes the order of
        // inputs_ used by expand_at.
        if (!program_.is_v3) fail_lower(fill_message(kInputNeedsV3, {num(in->line), num(in->col)}));
        if (std::find(inputs_.begin(), inputs_.end(), in->name) != inputs_.end()) {
          fail_lower(fill_message(kDuplicateInput, {debug_quoted(in->name)}));
        }
        inputs_.push_back(in->name);
      } else if (const auto* op = std::get_if<Stmt::OpaqueDecl>(&stmt.node)) {
        throw QasmError(QasmError::Unsupported{
            fill_message(kOpaqueFeature, {debug_quoted(op->name), num(op->line), num(op->col)}),
            std::string(kOpaqueMilestone)});
      }
    }
  }

  void check_register_size(std::string_view text, const std::string& name, int64_t size) const {
    if (static_cast<uint64_t>(size) > limits_.max_register_size) {
      fail_lower(fill_message(text, {debug_quoted(name), num(static_cast<uint64_t>(size)),
                                     num(limits_.max_register_size)}));
    }
  }

  // ---- The instruction budget ----

  // Refuses `count` more instructions when they would pass the limit.
  void require_budget(uint64_t count) const {
    // The min keeps the subtraction from wrapping; with a limit of 100 and 98 emitted, left is 2,
    // so a request for 3 fails.
    const uint64_t left = limits_.max_instructions - std::min(emitted_, limits_.max_instructions);
    if (count > left) fail_lower(fill_message(kTooManyInstructions, {num(limits_.max_instructions)}));
  }
  void spend(uint64_t count) {
    require_budget(count);
    emitted_ += count;
  }

  // Instructions one call of `name` lowers to, at least (a built-in counts
  // one), saturating; computed once per gate so a budget check comes before
  // any expansion. Unknown or too deep calls count one: lowering reports them.
  uint64_t gate_cost(std::string_view name, uint64_t depth) {
    // Library gates count one each; a user gate's count is the sum of its body calls' counts, so a
    // body "h a; cx a, b" costs 2 and a gate calling it twice plus one x costs 5.
    if (const auto it = builtins_.find(name); it != builtins_.end()) return it->second;
    const auto decl = gates_.find(name);
    // The depth check stops the recursion on self-referring definitions; lower_gate_call reports
    // those when it reaches them.
    if (decl == gates_.end() || depth > kMaxGateDepth) return 1;
    if (const auto it = costs_.find(name); it != costs_.end()) return it->second;
    uint64_t total = 0;
    for (const GateCall& call : decl->second->body) {
      const uint64_t c = gate_cost(call.name, depth + 1);
      // Saturating add: once the sum would pass the largest uint64_t it stays there, so the budget
      // check still fails.
      total = c > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + c;
    }
    // Memoised by name, so each definition is priced only once per run.
    costs_.emplace(name, total);
    return total;
  }

  // total is the running count of indices declared so far and becomes the new register's offset.
  static void declare(std::unordered_map<std::string, Register>& map, uint64_t& total, const std::string& name,
                      int64_t size, std::string_view duplicate_text, std::string_view overflow_text) {
    if (map.count(name) != 0) fail_lower(fill_message(duplicate_text, {debug_quoted(name)}));
    const auto usize = static_cast<uint64_t>(size);  // the parser refuses negative sizes
    // Every index and every index + 1 must stay representable.
    if (usize > std::numeric_limits<uint64_t>::max() - total) {
      fail_lower(fill_message(overflow_text, {debug_quoted(name)}));
    }
    map.emplace(name, Register{total, usize});
    total += usize;
  }

  // ---- Statements (top level and inside blocks alike) ----

  void lower_stmt(sim::Circuit& circuit, const Stmt& stmt) {
    // Polled once per statement, including statements in nested blocks.
    check_interrupt();
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, GateCall>) {
            // Calls whose parameters name an input take the symbolic path; all others are
            // evaluated with an empty Env.
            if (uses_input(s)) {
              lower_call_with_inputs(circuit, s);
            } else {
              // With an empty Env, any identifier in a top-level angle is an undefined parameter.
              lower_gate_call(circuit, s, Env{}, 0);
            }
          } else if constexpr (std::is_same_v<S, Stmt::Measure>) {
            lower_measure(circuit, s);
          } else if constexpr (std::is_same_v<S, Stmt::Reset>) {
            lower_reset(circuit, s);
          } else if constexpr (std::is_same_v<S, Stmt::IfSingle>) {
            lower_if(circuit, s);
          } else if constexpr (std::is_same_v<S, Stmt::IfBlock>) {
            lower_if_else(circuit, s);
          } else if constexpr (std::is_same_v<S, Stmt::While>) {
            lower_while_loop(circuit, s);
          } else if constexpr (std::is_same_v<S, Stmt::For>) {
            lower_for_loop(circuit, s);
          } else if constexpr (std::is_same_v<S, Stmt::Switch>) {
            lower_switch(circuit, s);
          } else if constexpr (std::is_same_v<S, Stmt::Skipped>) {
            // Raised only when the statement is reached during lowering, so the first such
            // statement in program order is the one reported.
            throw QasmError(QasmError::Unsupported{
                fill_message(kSkippedFeature, {s.keyword, num(s.line), num(s.col)}), std::string(kSkippedMilestone)});
          } else {
            // Include, declarations, gate definitions, opaque and barrier:
            // handled by the first pass at top level, ignored inside blocks;
            // barriers have no effect anywhere.
            static_assert(std::is_same_v<S, Stmt::Include> || std::is_same_v<S, Stmt::QregDecl> ||
                          std::is_same_v<S, Stmt::CregDecl> || std::is_same_v<S, Stmt::GateDef> ||
                          std::is_same_v<S, Stmt::OpaqueDecl> || std::is_same_v<S, Stmt::Barrier> ||
                          std::is_same_v<S, Stmt::InputDecl>);
          }
        },
        stmt.node);
  }

  // The statements of a block, lowered into a scratch circuit of the same
  // width; its classical width and global phase are dropped with it.
  sim::InstructionList lower_block_to_instructions(const std::vector<Stmt>& stmts) {
    // The scratch circuit has the same width, so qubit indices in the body mean the same as
    // outside; budget spending still goes to emitted_.
    sim::Circuit scratch(n_qubits_);
    for (const Stmt& stmt : stmts) lower_stmt(scratch, stmt);
    return std::move(scratch.instructions);
  }

  void lower_measure(sim::Circuit& circuit, const Stmt::Measure& m) {
    IndexRange qubits;
    IndexRange bits;
    try {
      // An empty Env means only register names resolve here.
      qubits = resolve_qarg_in_env(m.qarg, Env{});
      bits = resolve_carg(m.carg);
    } catch (const QasmError& e) {
      // with_loc adds this statement's position to Lower errors only; index errors keep their own
      // form.
      throw with_loc(e, m.line, m.col);
    }
    // Unlike gate broadcast, a single qubit does not pair with a whole register here: measure q[0]
    // -> c with c of size 3 compares 1 against 3 and fails.
    if (qubits.count != bits.count) {
      fail_lower(fill_message(kMeasureMismatch, {num(m.line), num(m.col), num(qubits.count), num(bits.count)}));
    }
    // Charged before any measurement is appended, so a refusal leaves the circuit unchanged.
    spend(qubits.count);
    for (uint64_t i = 0; i < qubits.count; ++i) circuit.measure(qubits.first + i, bits.first + i);
  }

  void lower_reset(sim::Circuit& circuit, const Stmt::Reset& r) {
    IndexRange qubits;
    try {
      qubits = resolve_qarg_in_env(r.qarg, Env{});
    } catch (const QasmError& e) {
      throw with_loc(e, r.line, r.col);
    }
    spend(qubits.count);
    for (uint64_t i = 0; i < qubits.count; ++i) circuit.reset(qubits.first + i);
  }

  // ---- Conditions and loops ----

  const Register& condition_register(const std::string& name, uint64_t line, uint64_t col) const {
    const auto it = cregs_.find(name);
    if (it == cregs_.end()) throw QasmError(QasmError::UndefinedConditionRegister{name, line, col});
    return it->second;
  }

  // The register's bits, least significant first.
  static sim::IndexList bit_list(const Register& reg) {
    sim::IndexList bits;
    bits.reserve(reg.size);
    for (uint64_t i = 0; i < reg.size; ++i) bits.push_back(reg.offset + i);
    return bits;
  }

  static void check_condition_value(const Register& reg, int64_t value, uint64_t line, uint64_t col) {
    // The largest value the register's bits can hold; a register of 3 bits gives 7, so a
    // comparison with 8 is refused, and 64 or more bits allow any value.
    const uint64_t max = reg.size >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << reg.size) - 1;
    if (static_cast<uint64_t>(value) > max) throw QasmError(QasmError::ConditionValue{line, col, value, max});
  }

  void lower_if(sim::Circuit& circuit, const Stmt::IfSingle& s) {
    const Register& reg = condition_register(s.creg, s.line, s.col);
    check_condition_value(reg, s.value, s.line, s.col);
    const auto* call = std::get_if<GateCall>(&s.body->node);
    // A body that is not a gate call is reported with 0 instructions.
    if (call == nullptr) throw QasmError(QasmError::ConditionBody{s.line, s.col, 0});
    const size_t before = circuit.instructions.size();
    lower_gate_call(circuit, *call, Env{}, 0);
    const size_t appended = circuit.instructions.size() - before;
    // c_if_last conditions only the last instruction, so the body must lower to exactly one; a
    // broadcast over two qubits or a user gate with two body calls fails, and the instructions it
    // appended are removed first.
    if (appended != 1) {
      circuit.instructions.erase(circuit.instructions.begin() + static_cast<std::ptrdiff_t>(before),
                                 circuit.instructions.end());
      throw QasmError(QasmError::ConditionBody{s.line, s.col, appended});
    }
    circuit.c_if_last(bit_list(reg), static_cast<uint64_t>(s.value));
  }

  void lower_if_else(sim::Circuit& circuit, const Stmt::IfBlock& s) {
    const Register& reg = condition_register(s.creg, s.line, s.col);
    check_condition_value(reg, s.value, s.line, s.col);
    sim::InstructionList then_body = lower_block_to_instructions(s.then_body);
    std::optional<sim::InstructionList> else_body;
    // A missing else is passed as an empty optional.
    if (s.else_body) else_body = lower_block_to_instructions(*s.else_body);
    circuit.add_if_else(bit_list(reg), static_cast<uint64_t>(s.value), std::move(then_body), std::move(else_body));
  }

  void lower_while_loop(sim::Circuit& circuit, const Stmt::While& s) {
    const Register& reg = condition_register(s.creg, s.line, s.col);
    sim::InstructionList body = lower_block_to_instructions(s.body);
    // kWhileMaxIters is passed as the loop's iteration cap.
    circuit.add_while_loop(bit_list(reg), static_cast<uint64_t>(s.value), std::move(body), kWhileMaxIters);
  }

  void lower_for_loop(sim::Circuit& circuit, const Stmt::For& s) {
    // A zero step is refused before for_iterations, which would divide by it.
    if (s.step == 0) fail_lower(fill_message(kZeroForStep, {num(s.line), num(s.col)}));
    const uint64_t iterations = for_iterations(s.low, s.high, s.step);
    // An empty range emits nothing and its body is not lowered at all.
    if (iterations == 0) return;
    sim::InstructionList body;
    try {
      body = lower_block_to_instructions(s.body);
    } catch (const QasmError& e) {
      throw with_loc(e, s.line, s.col);
    }
    // The body is lowered once and repeated by the circuit as one instruction list, however many
    // iterations there are.
    circuit.add_for_loop(iterations, std::move(body));
  }

  void lower_switch(sim::Circuit& circuit, const Stmt::Switch& s) {
    const Register& reg = condition_register(s.creg, s.line, s.col);
    std::vector<sim::SwitchCase> cases;
    cases.reserve(s.cases.size());
    for (const Stmt::SwitchCase& c : s.cases) {
      std::optional<uint64_t> label;
      // A case without a label is passed without one.
      if (c.label) label = static_cast<uint64_t>(*c.label);
      cases.push_back(sim::SwitchCase{label, lower_block_to_instructions(c.body)});
    }
    circuit.add_switch(bit_list(reg), std::move(cases));
  }

  // ---- Register arguments ----

  IndexRange resolve_qarg_in_env(const QArg& arg, const Env& env) const {
    // Names bound in a gate body shadow registers of the same name and stand for one qubit, which
    // cannot be indexed.
    if (const auto bound = env.qubit(arg.name)) {
      if (arg.index) fail_lower(fill_message(kIndexedGateQubit, {clip_identifier(arg.name), std::to_string(*arg.index)}));
      return IndexRange{*bound, 1};
    }
    const auto it = qregs_.find(arg.name);
    if (it == qregs_.end()) fail_lower(fill_message(kUndefinedQreg, {debug_quoted(arg.name)}));
    const Register& reg = it->second;
    // An unindexed register stands for all of its qubits, in order.
    if (!arg.index) return IndexRange{reg.offset, reg.size};
    const auto i = static_cast<uint64_t>(*arg.index);
    if (i >= reg.size) throw QasmError(QasmError::QubitIndex{*arg.index, reg.size});
    return IndexRange{reg.offset + i, 1};
  }

  IndexRange resolve_carg(const CArg& arg) const {
    const auto it = cregs_.find(arg.name);
    if (it == cregs_.end()) fail_lower(fill_message(kUndefinedCreg, {debug_quoted(arg.name)}));
    const Register& reg = it->second;
    if (!arg.index) return IndexRange{reg.offset, reg.size};
    const auto i = static_cast<uint64_t>(*arg.index);
    if (i >= reg.size) throw QasmError(QasmError::BitIndex{*arg.index, reg.size});
    return IndexRange{reg.offset + i, 1};
  }

  // ---- Calls whose angles use input parameters ----

  bool names_input(const Expr& expr) const {
    // Walks the whole expression tree; literals and pi never name an input.
    return std::visit(
        [&](const auto& node) -> bool {
          using N = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<N, Expr::Ident>) {
            return std::find(inputs_.begin(), inputs_.end(), node.name) != inputs_.end();
          } else if constexpr (std::is_same_v<N, Expr::Neg>) {
            return names_input(*node.operand);
          } else if constexpr (std::is_same_v<N, Expr::Call>) {
            return names_input(*node.arg);
          } else if constexpr (std::is_same_v<N, Expr::BinOp>) {
            return names_input(*node.lhs) || names_input(*node.rhs);
          } else {
            return false;
          }
        },
        expr.node);
  }

  bool uses_input(const GateCall& call) const {
    // Without inputs every call takes the plain path and no expression is walked.
    if (inputs_.empty()) return false;
    for (const Expr& e : call.params)
      if (names_input(e)) return true;
    return false;
  }

  // The call expanded with every input bound to `values` (same order as inputs_).
  sim::InstructionList expand_at(const GateCall& call, const std::vector<double>& values) {
    // The inputs are bound as parameters of the outermost Env, so expressions at the call site see
    // them by name.
    Env env;
    for (size_t i = 0; i < inputs_.size(); ++i) env.bind_param(inputs_[i], values[i]);
    sim::Circuit scratch(n_qubits_);
    lower_gate_call(scratch, call, env, 0);
    return std::move(scratch.instructions);
  }

  // Every gate the call expands to has angles affine in the inputs (the
  // library's decompositions only halve, negate and shift them), so the
  // expansion at 0 gives each angle's constant and the expansion at each unit
  // vector its coefficients; one more expansion at an unrelated point checks
  // that the angle really is affine (sin(a) or a*a are refused).
  void lower_call_with_inputs(sim::Circuit& circuit, const GateCall& call) {
    // Takes n + 2 expansions. For rz(2*a + 1) q with one input a, the angle at 0 is 1 and at a = 1
    // is 3, so the form is 1 + 2a; the probe then must give 1 + 2p at its point p.
    const size_t n = inputs_.size();
    const std::vector<double> zero(n, 0.0);
    const sim::InstructionList base = expand_at(call, zero);
    std::vector<sim::InstructionList> unit;
    std::vector<double> probe(n);
    for (size_t j = 0; j < n; ++j) {
      std::vector<double> e(n, 0.0);
      e[j] = 1.0;
      unit.push_back(expand_at(call, e));
      // The probe value differs for each input, so a wrong coefficient of one input is not hidden
      // by another's.
      probe[j] = 0.6180339887498949 * static_cast<double>(j + 1) - 0.3;
    }
    const sim::InstructionList probed = expand_at(call, probe);
    // Relies on every expansion giving the same sequence of ApplyGate instructions, so index g
    // pairs the same gate across them.
    for (size_t g = 0; g < base.size(); ++g) {
      sim::ApplyGate gate = std::get<sim::ApplyGate>(base[g].v);
      std::shared_ptr<sim::GateAngleForms> forms;
      for (size_t k = 0; k < gate.gate.n_params(); ++k) {
        const double v0 = gate.gate.params[k];
        sim::AngleForm form{v0, {}};
        double predicted = v0;
        for (size_t j = 0; j < n; ++j) {
          const double a = std::get<sim::ApplyGate>(unit[j][g].v).gate.params[k] - v0;
          predicted += a * probe[j];
          if (a != 0.0) form.terms.push_back(sim::AngleTerm{inputs_[j], a});
        }
        const double actual = std::get<sim::ApplyGate>(probed[g].v).gate.params[k];
        // The test is relative to the angle's size, and written negated so a NaN on either side
        // also fails.
        if (!(std::fabs(predicted - actual) <= 1e-9 * (1.0 + std::fabs(actual)))) {
          std::string names;
          // The message names the inputs whose sampled values changed this angle.
          for (size_t j = 0; j < n; ++j)
            if (std::get<sim::ApplyGate>(unit[j][g].v).gate.params[k] != v0 ||
                std::get<sim::ApplyGate>(probed[g].v).gate.params[k] != v0)
              names += (names.empty() ? "" : ", ") + inputs_[j];
          fail_lower(fill_message(kNonAffineInput, {names, call.name, num(call.line), num(call.col)}));
        }
        // An angle that does not depend on any input keeps its numeric value and needs no form.
        if (form.terms.empty()) continue;
        if (!forms) forms = std::make_shared<sim::GateAngleForms>();
        // The numeric slot is zeroed and the angle lives in its form; forms is only allocated for
        // a gate with at least one such slot.
        gate.gate.params[k] = 0.0;
        forms->slots[k] = std::move(form);
      }
      gate.forms = std::move(forms);
      circuit.instructions.push_back(std::move(gate));
    }
  }

  // ---- Gate calls ----

  void lower_gate_call(sim::Circuit& circuit, const GateCall& call, const Env& env, uint64_t depth) {
    // Bounds the nesting of user gate expansion, which also stops self-referring definitions.
    if (depth > kMaxGateDepth) throw QasmError(QasmError::Recursion{call.name, kMaxGateDepth});

    std::vector<double> params;
    params.reserve(call.params.size());
    // Parameters are evaluated once per call and shared by every broadcast element.
    for (const Expr& e : call.params) params.push_back(eval_expr(e, env));
    std::vector<IndexRange> args;
    args.reserve(call.qargs.size());
    for (const QArg& q : call.qargs) args.push_back(resolve_qarg_in_env(q, env));

    // Broadcast: every argument of more than one qubit must have the same length.
    uint64_t n = 1;
    // Example: cx q, r with q and r both of size 3 gives n = 3; cx q[0], r also gives n = 3, with
    // q[0] reused each time; sizes 2 and 3 together are refused.
    for (size_t i = 0; i < args.size(); ++i) {
      const uint64_t len = args[i].count;
      if (len == 0) {
        // Element k of an empty register does not exist, whatever the other
        // arguments' lengths.
        fail_lower(fill_message(kEmptyOperand,
                                {clip_identifier(call.name), num(call.line), num(call.col), debug_quoted(call.qargs[i].name)}));
      }
      if (len > 1) {
        if (n > 1 && len != n) {
          fail_lower(fill_message(kBroadcastMismatch, {clip_identifier(call.name), num(call.line), num(call.col), num(n), num(len)}));
        }
        n = len;
      }
    }

    // Lets apply_named_gate defer to a program's own definition for the library names that allow
    // it.
    const bool user_defined = gates_.count(call.name) != 0;
    // The whole broadcast is priced before the first instruction is made.
    if (depth == 0) {
      const uint64_t each = gate_cost(call.name, 0);
      require_budget(each != 0 && n > std::numeric_limits<uint64_t>::max() / each
                         ? std::numeric_limits<uint64_t>::max()
                         : n * each);
    }
    std::vector<uint64_t> operands(args.size());
    for (uint64_t k = 0; k < n; ++k) {
      check_interrupt();
      for (size_t i = 0; i < args.size(); ++i) operands[i] = args[i].at(k);
      const size_t before = circuit.instructions.size();
      // A library gate is charged for the instructions it actually appended; a false return means
      // the name is not a library gate, so it is expanded as a user gate.
      if (apply_named_gate(circuit, call.name, params, operands, call.line, call.col, user_defined)) {
        spend(circuit.instructions.size() - before);
        continue;
      }
      expand_user_gate(circuit, call, params, operands, depth);
    }
  }

  void expand_user_gate(sim::Circuit& circuit, const GateCall& call, const std::vector<double>& params,
                        const std::vector<uint64_t>& operands, uint64_t depth) {
    const auto it = gates_.find(call.name);
    // A name that is neither a library gate nor a definition is reported with the call's position.
    if (it == gates_.end()) throw QasmError(QasmError::UnknownGate{call.name, call.line, call.col});
    const GateDecl& decl = *it->second;
    if (params.size() != decl.params.size()) {
      fail_lower(fill_message(kUserParamCount,
                              {debug_quoted(decl.name), num(decl.params.size()), num(params.size())}));
    }
    if (operands.size() != decl.qubits.size()) {
      throw QasmError(QasmError::QubitCount{decl.name, decl.line, decl.col, decl.qubits.size(), operands.size()});
    }
    // A fresh Env: the body sees only the definition's own parameters and qubits, not the caller's
    // bindings.
    Env inner;
    for (size_t i = 0; i < params.size(); ++i) inner.bind_param(decl.params[i], params[i]);
    for (size_t i = 0; i < operands.size(); ++i) inner.bind_qubit(decl.qubits[i], operands[i]);
    for (const GateCall& body_call : decl.body) lower_gate_call(circuit, body_call, inner, depth + 1);
  }

  const Program& program_;
  std::unordered_map<std::string, Register> qregs_;
  std::unordered_map<std::string, Register> cregs_;
  std::unordered_map<std::string_view, const GateDecl*> gates_;  // keys borrow the declarations' names
  std::vector<std::string> inputs_;  // input parameter names in declaration order
  uint64_t n_qubits_ = 0;
  uint64_t n_cbits_declared_ = 0;  // only for offsets; n_cbits grows through measurements
  Limits limits_;
  uint64_t emitted_ = 0;  // instructions made so far, bodies included
  // Every value is 1, a library gate's cost for gate_cost.
  std::unordered_map<std::string_view, uint64_t> builtins_;  // name -> 1
  std::unordered_map<std::string_view, uint64_t> costs_;     // user gate -> instructions per call
};

}  // namespace

double eval_expr(const Expr& expr, const Env& env) {
  return std::visit(
      [&](const auto& node) -> double {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, Expr::Int>) {
          return static_cast<double>(node.value);
        } else if constexpr (std::is_same_v<N, Expr::Real>) {
          return node.value;
        } else if constexpr (std::is_same_v<N, Expr::Pi>) {
          return kPi;
        } else if constexpr (std::is_same_v<N, Expr::Ident>) {
          // Identifiers resolve only through the Env; anything unbound is an undefined parameter.
          if (const auto value = env.param(node.name)) return *value;
          fail_lower(fill_message(kUndefinedParam, {debug_quoted(node.name)}));
        } else if constexpr (std::is_same_v<N, Expr::Neg>) {
          return -eval_expr(*node.operand, env);
        } else if constexpr (std::is_same_v<N, Expr::Call>) {
          return apply_func(node.func, eval_expr(*node.arg, env));
        } else {
          static_assert(std::is_same_v<N, Expr::BinOp>);
          // A flat a + b + c + ... is a left-deep chain as long as the text,
          // beyond the parser's nesting bound, so its left spine is walked
          // in a loop; every other edge of the tree is bounded by that limit.
          const auto* lhs_op = std::get_if<Expr::BinOp>(&node.lhs->node);
          if (lhs_op == nullptr) {
            const double lhs = eval_expr(*node.lhs, env);
            return apply_binop(node.op, lhs, eval_expr(*node.rhs, env));
          }
          std::vector<const Expr::BinOp*> spine{&node};
          while (lhs_op != nullptr) {
            spine.push_back(lhs_op);
            lhs_op = std::get_if<Expr::BinOp>(&lhs_op->lhs->node);
          }
          double acc = eval_expr(*spine.back()->lhs, env);
          for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
            acc = apply_binop((*it)->op, acc, eval_expr(*(*it)->rhs, env));
          }
          return acc;
        }
      },
      expr.node);
}

QasmError with_loc(const QasmError& error, uint64_t line, uint64_t col) {
  // Only Lower errors get the "at line L:C:" prefix; other kinds are returned unchanged.
  if (const auto* lower = std::get_if<QasmError::Lower>(&error.kind())) {
    return QasmError(QasmError::Lower{fill_message(kAtLine, {num(line), num(col), lower->message})});
  }
  return error;
}

// Builds a fresh Lowering for each program, so no state is carried between calls.
sim::Circuit lower_program(const Program& program) { return Lowering(program).run(); }

}  // namespace velmora::qasm
