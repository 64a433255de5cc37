// OpenQASM syntax tree: plain records with owned children, as the parser builds them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::qasm {

struct Expr;

// An owned child that copies deeply, so tree nodes stay plain values. It
// always holds a value, except after being moved from.
template <typename T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  Box(const Box& other) : ptr_(clone(other)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = clone(other);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box();

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  static std::unique_ptr<T> clone(const Box& other) {
    return other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
  }

  std::unique_ptr<T> ptr_;
};

// A register operand: the whole register when `index` is absent, else one
// element. Indices are non-negative (the lexer produces no negative number).
struct RegArg {
  std::string name;
  std::optional<int64_t> index;

  bool is_whole() const { return !index.has_value(); }
};
using QArg = RegArg;
using CArg = RegArg;

// Gate-parameter expression. Alternatives are in tag order.
struct Expr {
  enum class BinOpKind : uint8_t { Add, Sub, Mul, Div, Pow };
  enum class Func : uint8_t { Sin, Cos, Tan, Exp, Ln, Sqrt };

  struct Int {
    int64_t value = 0;
  };
  struct Real {
    double value = 0.0;
  };
  struct Pi {};
  struct Ident {
    std::string name;
  };
  struct Neg {
    Box<Expr> operand;
  };
  struct BinOp {
    BinOpKind op;
    Box<Expr> lhs;
    Box<Expr> rhs;
  };
  struct Call {
    Func func;
    Box<Expr> arg;
  };

  std::variant<Int, Real, Pi, Ident, Neg, BinOp, Call> node;
};

// Moves the direct children of `e` onto `out`, leaving `e` without any.
inline void detach_children(Expr& e, std::vector<Box<Expr>>& out) {
  if (auto* neg = std::get_if<Expr::Neg>(&e.node)) {
    if (neg->operand) out.push_back(std::move(neg->operand));
  } else if (auto* bin = std::get_if<Expr::BinOp>(&e.node)) {
    if (bin->lhs) out.push_back(std::move(bin->lhs));
    if (bin->rhs) out.push_back(std::move(bin->rhs));
  } else if (auto* call = std::get_if<Expr::Call>(&e.node)) {
    if (call->arg) out.push_back(std::move(call->arg));
  }
}

// A flat sum or product of any length parses into a left-deep chain as deep
// as it is long, so expression trees are taken apart with a work list rather
// than by nested destructor calls, which could exhaust the stack.
template <typename T>
Box<T>::~Box() {
  if constexpr (std::is_same_v<T, Expr>) {
    if (!ptr_) return;
    std::vector<Box<Expr>> pending;
    detach_children(*ptr_, pending);
    while (!pending.empty()) {
      Box<Expr> next = std::move(pending.back());
      pending.pop_back();
      detach_children(*next, pending);
    }  // each node dies childless
  }
}

// name(params) qargs; — line and col of the name.
struct GateCall {
  std::string name;
  std::vector<Expr> params;
  std::vector<QArg> qargs;
  uint64_t line = 0;
  uint64_t col = 0;
};

// gate name(params) qubits { body } — line and col of the keyword. Barriers
// in the body are dropped by the parser.
struct GateDecl {
  std::string name;
  std::vector<std::string> params;
  std::vector<std::string> qubits;
  std::vector<GateCall> body;
  uint64_t line = 0;
  uint64_t col = 0;
};

// A switch case label: a value, or default when absent.
using SwitchLabel = std::optional<int64_t>;

// A statement. Alternatives are in tag order; line and col are those of the
// statement's first token (the keyword, the gate name, or for c = measure q;
// the classical argument).
struct Stmt {
  struct Include {
    std::string path;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  // qreg name[size]; · qubit[size] name; · qubit name; (size 1)
  struct QregDecl {
    std::string name;
    int64_t size = 0;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  // creg name[size]; · bit[size] name; · bit name; (size 1)
  struct CregDecl {
    std::string name;
    int64_t size = 0;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  struct GateDef {
    GateDecl decl;
  };
  struct OpaqueDecl {
    std::string name;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  // A top-level gate call is a GateCall record of its own (tag 5).
  struct Barrier {
    std::vector<QArg> qargs;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  // measure q -> c; · c = measure q;
  struct Measure {
    QArg qarg;
    CArg carg;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  struct Reset {
    QArg qarg;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  // if (creg == value) statement — no else in this form.
  struct IfSingle {
    std::string creg;
    int64_t value = 0;
    Box<Stmt> body;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  // if (creg == value) { ... } optionally followed by else { ... } or by
  // else and one statement (then a one-element list).
  struct IfBlock {
    std::string creg;
    int64_t value = 0;
    std::vector<Stmt> then_body;
    std::optional<std::vector<Stmt>> else_body;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  struct While {
    std::string creg;
    int64_t value = 0;
    std::vector<Stmt> body;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  // for var in [low:high] or [low:step:high] — both bounds inclusive; the
  // step may be negative (counting down) and is 1 when absent.
  struct For {
    std::string var;
    int64_t low = 0;
    int64_t high = 0;
    int64_t step = 1;
    std::vector<Stmt> body;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  struct SwitchCase {
    SwitchLabel label;
    std::vector<Stmt> body;
  };
  struct Switch {
    std::string creg;
    std::vector<SwitchCase> cases;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  // A statement starting with else, box or def, skipped by the parser.
  struct Skipped {
    std::string keyword;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  // input float[64] name; — a circuit parameter bound when the circuit runs.
  struct InputDecl {
    std::string name;
    uint64_t line = 0;
    uint64_t col = 0;
  };

  std::variant<Include, QregDecl, CregDecl, GateDef, OpaqueDecl, GateCall, Barrier, Measure, Reset, IfSingle,
               IfBlock, While, For, Switch, Skipped, InputDecl>
      node;
};

struct Program {
  std::vector<Stmt> stmts;
  bool is_v3 = false;  // the header said version 3
};

}  // namespace velmora::qasm
