// The update package: a zip archive of a release's files. Whatever it holds, what is read from it
// stays inside the install's prefix, is a file with at most the install rules' permissions, and
// includes the program.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/seeds.h"
#include "shell/update_install.h"
#include "tests/support/documents/documents.h"

namespace updater = tolm::shell::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view package(reinterpret_cast<const char*>(data), size);
  auto files = updater::read_package(package, "bin/tolm");
  if (!files) return 0;
  bool program = false;
  for (const auto& f : *files) {
    if (!updater::is_install_path(f.path) || f.path == updater::kInstallRecord ||
        (f.mode & ~0755u) != 0)
      std::abort();
    program = program || f.path == "bin/tolm";
  }
  if (!program) std::abort();
  return 0;
}

namespace tolm::fuzz {

std::vector<Seed> seeds() {
  const test::ZipEntry program{.name = "bin/tolm", .content = "#!/bin/sh\n", .unix_mode = 0100755};
  return {
      {"release.zip",
       test::zip_bytes({program,
                        {.name = "lib/tolm/", .content = "", .unix_mode = 040755},
                        {.name = "lib/tolm/tolm-pdf-text", .content = "r", .unix_mode = 0104755},
                        {.name = "share/applications/software.tolm.app.desktop",
                         .content = "[Desktop Entry]\nExec=@TOLM_EXEC@\n"}})},
      {"outside.zip", test::zip_bytes({program, {.name = "bin/../../x", .content = "x"}})},
      // Plain names that hold dots.
      {"dots.zip", test::zip_bytes({program,
                                    {.name = "share/.../a..b", .content = "d"},
                                    {.name = "share/..x", .content = "d"}})},
      {"link.zip",
       test::zip_bytes({program, {.name = "lib/l", .content = "/", .unix_mode = 0120777}})},
      {"stored.zip", test::zip_bytes({{.name = "bin/tolm", .content = "p", .stored = true}})},
      {"no-program.zip", test::zip_bytes({{.name = "share/doc/x", .content = "d"}})},
  };
}

}  // namespace tolm::fuzz
