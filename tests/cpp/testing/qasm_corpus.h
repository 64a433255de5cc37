// Locates the shared OpenQASM corpus (circuits written outside this project) and reads its files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::qasm_corpus {

// VELMORA_QASM_DIR from the environment, then from the build, then the corpus
// beside the checkout. Tests skip when the folder does not exist.
inline std::filesystem::path corpus_dir() {
  if (const char* env = std::getenv("VELMORA_QASM_DIR"); env != nullptr && *env != '\0') return env;
#ifdef VELMORA_QASM_DIR
  return VELMORA_QASM_DIR;
#else
  return std::filesystem::path(__FILE__).parent_path() / "../../../../shared/qasm";
#endif
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace velmora::qasm_corpus
