// Template bodies of the gate walkers declared in parameters.h.
#pragma once

#include <span>
#include <type_traits>
#include <variant>

namespace velmora::sim {

namespace detail {

template <typename List, typename F>
void walk_gates(List& list, F& f);

// Bodies are shared between circuit copies: a change goes to this circuit's
// own copy of the list (copy on write), a read walks the shared one.
template <typename F>
void walk_body(Body& body, F& f) {
  body.edit([&f](InstructionList& list) { walk_gates(list, f); });
}
template <typename F>
void walk_body(const Body& body, F& f) {
  walk_gates(body.list(), f);
}

template <typename List, typename F>
void walk_gates(List& list, F& f) {
  for (auto& ins : list) {
    std::visit(
        [&f](auto& node) {
          using N = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<N, ApplyGate>) {
            f(node);
          } else if constexpr (std::is_same_v<N, IfEq>) {
            if (auto* g = std::get_if<ApplyGate>(&node.body->v)) {
              f(*g);
            } else {
              auto one = std::span(&*node.body, 1);
              walk_gates(one, f);
            }
          } else if constexpr (std::is_same_v<N, IfElse>) {
            walk_body(node.then_body, f);
            if (node.else_body) walk_body(*node.else_body, f);
          } else if constexpr (std::is_same_v<N, WhileLoop> || std::is_same_v<N, ForLoop>) {
            walk_body(node.body, f);
          } else if constexpr (std::is_same_v<N, Switch>) {
            for (auto& c : node.cases) walk_body(c.body, f);
          }
        },
        ins.v);
  }
}

}  // namespace detail

template <typename F>
void for_each_gate(InstructionList& list, F&& f) {
  detail::walk_gates(list, f);
}
template <typename F>
void for_each_gate(const InstructionList& list, F&& f) {
  detail::walk_gates(list, f);
}

}  // namespace velmora::sim
