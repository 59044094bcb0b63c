#include "app/commands/solve_commands.h"

#include <exception>

#include "base/rt.h"
#include "solve/verifier.h"

namespace tolm::app::commands {

namespace {

Outcome verify_solution(Inputs& in) {
  solve::VerifyRequest request{.code = in.text("code"),
                               .lang = in.text("lang"),
                               .samples = in.pairs("samples"),
                               .loose = in.flag("loose")};
  // One blocking job: the build and the runs take seconds and must not hold a task thread.
  auto job =
      rt::blocking([request = std::move(request)] { return solve::run_verification(request); });
  try {
    auto report = job.get();
    if (!report) return std::unexpected(report.error());
    return solve::to_json(*report);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

void register_solve_commands(Bodies& bodies) {
  bodies.add("verify_solution", verify_solution);
}

}  // namespace tolm::app::commands
