// Random mutations of real and hand-written OpenQASM programs: the reader must
// return a circuit or throw QasmError, and never crash or hang.
//
// The suite runs a fixed number of cases from a fixed seed. For a long run set
//   VELMORA_QASM_FUZZ_SECONDS   run for this many seconds instead of a count
//   VELMORA_QASM_FUZZ_SEED      another seed
//   VELMORA_QASM_FUZZ_LAST      a file that holds the case being run, so a
//                               crash leaves its input behind
// and VELMORA_QASM_FUZZ_CASE=n replays the single case n of the seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qasm/qasm_fuzz_check.h"
#include "testing/qasm_corpus.h"
#include "velmora/core/panic.h"

namespace velmora::qasm {
namespace {

// Hand-written programs that reach every statement form, so mutations start
// from each of them and not only from the corpus's OpenQASM 2.0.
const std::vector<std::string> kSeeds = {
    R"(OPENQASM 3.0;
include "stdgates.inc";
qubit[3] q;
bit[3] c;
bit flag;
gate rot(a, b) x, y { rx(a / 2) x; ry(-b ^ 2) y; cu(a, b, pi, 0.5) x, y; barrier x; }
gate deep x { rot(sin(1), cos(2)) x, q[2]; }
rot(tan(0.3) + exp(1) * ln(2), sqrt(3)) q[0], q[1];
deep q[0];
c[0] = measure q[0];
c = measure q;
if (c == 3) { x q[0]; } else { sx q[1]; gphase(pi); }
if (flag == 1) y q[2];
while (flag == 0) { h q[0]; flag = measure q[0]; }
for int i in [0:2:8] { cswap q[0], q[1], q[2]; }
switch (c) { case 0 { reset q; } case 5 { ccx q[0], q[1], q[2]; } default { swap q[0], q[1]; } }
box { h q[0]; }
def f() { }
)",
    R"(OPENQASM 2.0;
include "qelib1.inc";
opaque magic(t) a, b;
qreg q[4];
qreg anc[1];
creg c[4];
creg s[2];
gate maj a, b, c { cx c, b; cx c, a; ccx a, b, c; }
gate par(theta) a { u3(theta, 0, pi / 2) a; u2(0, pi) a; u1(-theta) a; }
maj q[0], q[1], q[2];
par(1.5e-3) q;
cx q, anc[0];
crz(pi / 4) q[3], q[0];
ch q[1], q[2];
cy q[2], q[3];
cp(1) q[0], q[3];
cry(2) q[1], q[0];
crx(3) q[2], q[1];
cu3(1, 2, 3) q[3], q[2];
measure q -> c;
if (c == 15) x q[0];
if (s == 2) cu1(0.25) q[0], q[1];
measure q[0] -> s[1];
reset anc;
)",
};

const std::vector<std::string> kDictionary = {
    "OPENQASM", "include", "qreg", "creg", "gate", "opaque", "barrier", "measure", "reset", "if", "qubit", "bit",
    "else", "for", "while", "box", "def", "switch", "case", "default", "int", "in", "sin", "cos", "tan", "exp",
    "ln", "sqrt", "pi", "U", "CX", "h", "cx", "cu", "gphase", "sx", "ccx", "x", "q", "c", "(", ")", "[", "]", "{",
    "}", ",", ";", ":", "+", "-", "*", "/", "^", "->", "==", "=", "0", "1", "2", "3", "16", "17", "64", "65",
    "256", "4097", "9223372036854775807", "9223372036854775808", "1e308", "1e-400", "1.5", ".5", "1e", "\"",
    "\"qelib1.inc\"", "//", "\n", " ", "\t", "\xC3\xA9", "\xFF", std::string(1, '\0'), "q[0]", "q[99]", "c == 1",
    "{ x q[0]; }", "gate g a { g a; }", "qreg e[0];",
};

constexpr std::string_view kLexerBytes = "0123456789;{}[]()=-><\"/.eE_ \n\xFF" "xq";

using velmora::qasm_corpus::corpus_dir;

std::vector<std::string> load_seeds() {
  std::vector<std::string> seeds = kSeeds;
  const std::filesystem::path dir = corpus_dir();
  if (!std::filesystem::is_directory(dir)) return seeds;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".qasm" || ext == ".inc")) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());  // the same order on every machine, for a fixed seed
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    seeds.push_back(text.str());
  }
  return seeds;
}

class Mutator {
 public:
  Mutator(const std::vector<std::string>& seeds, uint64_t seed, uint64_t case_index)
      : seeds_(seeds), rng_(seed * 0x9E3779B97F4A7C15ULL + case_index) {}

  std::string next() {
    std::string text = pick_seed();
    const size_t rounds = 1 + below(4);
    for (size_t r = 0; r < rounds; ++r) mutate(text);
    return text;
  }

 private:
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
  const std::string& pick_seed() { return seeds_[below(seeds_.size())]; }

  // Start and end (after its line feed) of a random line of `text`.
  std::pair<size_t, size_t> random_line(const std::string& text) {
    const size_t at = below(text.size() + 1);
    const size_t begin = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;  // npos + 1 == 0
    const size_t nl = text.find('\n', at);
    return {begin, nl == std::string::npos ? text.size() : nl + 1};
  }

  // A random run of bytes of one class (digits, or identifier bytes) in `text`.
  std::optional<std::pair<size_t, size_t>> random_run(const std::string& text, bool digits) {
    const auto in_class = [&](char ch) {
      const bool digit = ch >= '0' && ch <= '9';
      const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
      return digits ? digit : letter || digit;
    };
    for (int attempt = 0; attempt < 8; ++attempt) {
      size_t i = below(text.size());
      if (text.empty() || !in_class(text[i])) continue;
      size_t j = i;
      while (i > 0 && in_class(text[i - 1])) --i;
      while (j < text.size() && in_class(text[j])) ++j;
      return std::make_pair(i, j);
    }
    return std::nullopt;
  }

  void mutate(std::string& text) {
    // Line and token edits keep most programs lexable and parsable, so they
    // reach the lowering; byte edits probe the lexer.
    static constexpr int kWeights[] = {1, 1, 2, 1, 1, 1, 1, 3, 2, 2, 2, 2};
    static constexpr int kTotal = [] {
      int sum = 0;
      for (int w : kWeights) sum += w;
      return sum;
    }();
    int pick = static_cast<int>(below(kTotal));
    int op = 0;
    while (pick >= kWeights[op]) pick -= kWeights[op++];

    const size_t pos = below(text.size() + 1);
    switch (op) {
      case 0:  // flip one bit
        if (!text.empty()) text[below(text.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // overwrite a byte with one that matters to the lexer
        if (!text.empty()) text[below(text.size())] = kLexerBytes[below(kLexerBytes.size())];
        break;
      case 2:  // insert a token
        text.insert(pos, " " + kDictionary[below(kDictionary.size())] + " ");
        break;
      case 3:  // delete a range
        text.erase(pos, 1 + below(16));
        break;
      case 4: {  // repeat a range of the text
        const std::string piece = text.substr(below(text.size() + 1), 1 + below(64));
        text.insert(pos, piece);
        break;
      }
      case 5: {  // splice in a range of another program
        const std::string& other = pick_seed();
        text.insert(pos, other.substr(below(other.size() + 1), 1 + below(256)));
        break;
      }
      case 6: {  // keep a head and graft the tail of another program
        const std::string& other = pick_seed();
        text = text.substr(0, pos) + other.substr(below(other.size() + 1));
        break;
      }
      case 7: {  // insert a line of another program at a line start
        const std::string& other = pick_seed();
        const auto [b, e] = random_line(other);
        text.insert(random_line(text).first, other.substr(b, e - b) + "\n");
        break;
      }
      case 8: {  // delete a line
        const auto [b, e] = random_line(text);
        text.erase(b, e - b);
        break;
      }
      case 9: {  // repeat a line
        const auto [b, e] = random_line(text);
        text.insert(b, text.substr(b, e - b));
        break;
      }
      case 10: {  // another number
        static const char* kNumbers[] = {"0", "1", "2", "3", "5", "16", "17", "63", "64", "65", "255", "256",
                                         "4096", "4097", "9223372036854775807", "9223372036854775808"};
        if (const auto run = random_run(text, true)) {
          text.replace(run->first, run->second - run->first, kNumbers[below(std::size(kNumbers))]);
        }
        break;
      }
      default: {  // another name, from this program or the dictionary
        const auto run = random_run(text, false);
        if (!run) break;
        std::string name = kDictionary[below(kDictionary.size())];
        if (below(2) == 0) {
          if (const auto other = random_run(text, false)) name = text.substr(other->first, other->second - other->first);
        }
        text.replace(run->first, run->second - run->first, name);
        break;
      }
    }
  }

  const std::vector<std::string>& seeds_;
  std::mt19937_64 rng_;
};

std::optional<uint64_t> env_number(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::strtoull(value, nullptr, 10);
}

// The input escaped for a failure message, cut to a readable length.
std::string shown(const std::string& text) {
  std::string out;
  for (unsigned char ch : text.substr(0, 4000)) {
    if (ch == '\n' || (ch >= 0x20 && ch < 0x7F)) {
      out += static_cast<char>(ch);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", ch);
      out += buf;
    }
  }
  return out;
}

TEST(QasmFuzz, MutatedProgramsLowerOrFailWithQasmError) {
  const std::vector<std::string> seeds = load_seeds();
  const uint64_t seed = env_number("VELMORA_QASM_FUZZ_SEED").value_or(7);
  const std::optional<uint64_t> seconds = env_number("VELMORA_QASM_FUZZ_SECONDS");
  const std::optional<uint64_t> only_case = env_number("VELMORA_QASM_FUZZ_CASE");
  const char* last_path = std::getenv("VELMORA_QASM_FUZZ_LAST");
  const uint64_t cases = seconds ? UINT64_MAX : 3000;

  // The documented fatal errors would otherwise each print a report.
  const FatalReporter previous = set_fatal_reporter([](const std::string&) {});
  const auto start = std::chrono::steady_clock::now();
  uint64_t run = 0;
  std::map<int, uint64_t> outcomes;  // Outcome or QasmError tag -> cases
  for (uint64_t i = only_case.value_or(0); i < cases; ++i) {
    if (seconds && i % 64 == 0 &&
        std::chrono::steady_clock::now() - start > std::chrono::seconds(static_cast<int64_t>(*seconds))) {
      break;
    }
    const std::string text = Mutator(seeds, seed, i).next();
    if (last_path != nullptr) std::ofstream(last_path, std::ios::binary | std::ios::trunc) << text;
    int outcome = 0;
    if (const auto fault = fuzz::check_reader(text, &outcome)) {
      ADD_FAILURE() << "case " << i << " of seed " << seed << ": " << *fault << "\n--- input ---\n" << shown(text);
    }
    ++run;
    ++outcomes[outcome];
    if (only_case) {
      std::printf("case %llu:\n%s\n", static_cast<unsigned long long>(i), shown(text).c_str());
      break;
    }
  }
  set_fatal_reporter(previous);
  if (seconds) {
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("qasm fuzz: %llu cases in %.1f s, seed %llu; by outcome:", static_cast<unsigned long long>(run),
                spent, static_cast<unsigned long long>(seed));
    for (const auto& [kind, count] : outcomes) std::printf(" %d:%llu", kind, static_cast<unsigned long long>(count));
    std::printf("  (-1 lowered, -2 not lowered: huge register, -3 documented fatal, else QasmError tag)\n");
  }
}

}  // namespace
}  // namespace velmora::qasm
