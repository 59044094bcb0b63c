#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/paths.h"
#include "tests/e2e/desktop.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tolm::test::desktop {

// tolm_fake_llm (TOLM_FAKE_LLM, defined by the test's target) on a port of its own; every answer
// token comes after the model's gap. It logs each request it was sent.
class FakeModelServer {
 public:
  FakeModelServer() {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{TOLM_FAKE_LLM, "--log", log().string()}, dir_.path() / "out.txt");
    eventually(
        [&] {
          auto out = paths::read_file(dir_.path() / "out.txt").value_or("");
          if (auto nl = out.find('\n'); nl != std::string::npos) {
            port_ = std::stoi(out.substr(0, nl));
            return true;
          }
          return false;
        },
        30s);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  bool up() const { return port_ != 0; }
  std::filesystem::path dir() const { return dir_.path(); }
  // The requests it was sent, one JSON line each.
  std::filesystem::path log() const { return dir_.path() / "log.jsonl"; }
  std::size_t requests_holding(const std::string& words) const {
    std::ifstream in(log());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(words) != std::string::npos;
    return n;
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace tolm::test::desktop
