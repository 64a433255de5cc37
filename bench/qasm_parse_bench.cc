// OpenQASM reader throughput: parse_qasm over a generated 100 000-gate program; run by hand.
//
// Usage: qasm_parse_bench [gates]   (default 100000)
//
// The program mixes what real files hold: fixed one-qubit gates, CNOTs,
// rotations with constant-expression angles, three-parameter U gates, a small
// user-defined gate and final measurements. Each figure is the best of several
// runs; the stage lines time the lexer, the parser and the lowering alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "velmora/qasm/lexer.h"
#include "velmora/qasm/lowering.h"
#include "velmora/qasm/parser.h"
#include "velmora/qasm/qasm.h"

namespace {

using Clock = std::chrono::steady_clock;

double best_seconds(const std::function<void()>& call, int reps = 7) {
  double best = 1e300;
  for (int rep = 0; rep < reps; ++rep) {
    const auto start = Clock::now();
    call();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

std::string generate(size_t gates, size_t n_qubits) {
  std::mt19937_64 rng(1);
  const auto qubit = [&] { return std::to_string(rng() % n_qubits); };
  std::string text = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n";
  text += "qreg q[" + std::to_string(n_qubits) + "];\ncreg c[" + std::to_string(n_qubits) + "];\n";
  text += "gate zz(theta) a, b { cx a, b; rz(theta) b; cx a, b; }\n";
  size_t emitted = 0;
  while (emitted < gates) {
    const std::string a = qubit();
    std::string b = qubit();
    while (b == a) b = qubit();
    switch (rng() % 6) {
      case 0: text += "h q[" + a + "];\n"; break;
      case 1: text += "cx q[" + a + "],q[" + b + "];\n"; break;
      case 2: text += "rz(" + std::to_string(static_cast<double>(rng() % 100000) * 1e-4) + "*pi) q[" + a + "];\n"; break;
      case 3: text += "u3(pi/2,-pi/4," + std::to_string(static_cast<double>(rng() % 1000) * 1e-3) + ") q[" + a + "];\n"; break;
      case 4: text += "sx q[" + a + "];\n"; break;
      default:
        text += "zz(0.25) q[" + a + "],q[" + b + "];\n";
        emitted += 2;  // three catalogue gates in all
        break;
    }
    ++emitted;
  }
  text += "measure q -> c;\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t gates = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::string text = generate(gates, 32);
  const double mb = static_cast<double>(text.size()) / 1e6;

  size_t instructions = 0;
  const double whole = best_seconds([&] { instructions = velmora::qasm::parse_qasm(text).instructions.size(); });
  std::printf("source: %.2f MB, %zu gates requested, %zu instructions lowered\n", mb, gates, instructions);
  std::printf("parse_qasm   %8.2f ms  %8.1f MB/s  %6.2f M instructions/s\n", whole * 1e3, mb / whole,
              static_cast<double>(instructions) / whole / 1e6);

  std::vector<velmora::qasm::Token> tokens;
  const double lex = best_seconds([&] { tokens = velmora::qasm::tokenize(text); });
  velmora::qasm::Program program;
  const double parse = best_seconds([&] { program = velmora::qasm::Parser(tokens).parse_program(); });
  const double lower = best_seconds([&] { velmora::qasm::lower_program(program); });
  std::printf("  lex        %8.2f ms  %8.1f MB/s  (%zu tokens)\n", lex * 1e3, mb / lex, tokens.size());
  std::printf("  parse      %8.2f ms  (tokens copied in)\n", parse * 1e3);
  std::printf("  lower      %8.2f ms\n", lower * 1e3);
  return 0;
}
