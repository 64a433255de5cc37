// Coverage-guided fuzz target for the OpenQASM reader (libFuzzer); kept out of the normal build.
//
// Build with clang from the repository root (OpenMP is left out: the reader
// runs no kernels), e.g.:
//   clang++ -std=c++20 -g -O1 -ffp-contract=off -fsanitize=fuzzer,address,undefined -Wno-unknown-pragmas \
//     -Icpp -Itests/cpp tests/cpp/qasm/qasm_libfuzzer.cc \
//     cpp/velmora/qasm/{error,lexer,parser,gates_lib,lowering,qasm}.cc cpp/velmora/sim/{circuit,instruction,rng}.cc \
//     cpp/velmora/core/{gates,noise,format,panic,operations}.cc -o qasm_libfuzzer
//   ./qasm_libfuzzer -max_total_time=600 -max_len=8192 -timeout=10 work_dir/ ../shared/qasm/small/*/
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "qasm/qasm_fuzz_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The documented fatal errors would otherwise each print a report.
  velmora::set_fatal_reporter([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto fault = velmora::qasm::fuzz::check_reader(text)) {
    std::fprintf(stderr, "qasm reader fault: %s\n", fault->c_str());
    std::abort();
  }
  return 0;
}
