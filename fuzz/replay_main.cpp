// The driver of a fuzz target outside libFuzzer:
//   <target>_replay                     runs every seed once through the target
//   <target>_replay --write-seeds DIR   writes the seeds into DIR (the fuzzer's starting corpus)
//   <target>_replay FILE|DIR...         runs the given inputs (a crash file from the fuzzer)
// A fault shows as a crash, a sanitizer report or a hang, as it would under the fuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

void run(const std::string& bytes) {
  // A copy of its own, so reading one byte past the input is caught as under the fuzzer.
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
}

bool run_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  run(std::string(std::istreambuf_iterator<char>(in), {}));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--write-seeds") {
    const fs::path dir = args[1];
    fs::create_directories(dir);
    for (const auto& seed : tolm::fuzz::seeds())
      std::ofstream(dir / seed.name, std::ios::binary | std::ios::trunc) << seed.bytes;
    return 0;
  }
  std::size_t count = 0;
  if (args.empty()) {
    for (const auto& seed : tolm::fuzz::seeds()) {
      run(seed.bytes);
      ++count;
    }
  }
  for (const auto& arg : args) {
    std::vector<fs::path> files;
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else {
      files.emplace_back(arg);
    }
    for (const auto& file : files) {
      if (!run_file(file)) return 2;
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
