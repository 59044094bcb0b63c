// The main of test binaries that need a desktop. Each run gets its own: unless already inside
// one, the binary re-runs itself under scripts/with-desktop, or the script TOLM_DESKTOP_SCRIPT
// names, with the options TOLM_DESKTOP_OPTIONS gives (listing the tests needs none).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#ifndef TOLM_DESKTOP_SCRIPT
#define TOLM_DESKTOP_SCRIPT "with-desktop"
#endif
#ifndef TOLM_DESKTOP_OPTIONS
#define TOLM_DESKTOP_OPTIONS ""
#endif

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) listing = true;
  if (!listing && !std::getenv("TOLM_IN_DESKTOP")) {
    const char* src = std::getenv("TOLM_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/scripts/" TOLM_DESKTOP_SCRIPT;
    ::setenv("TOLM_IN_DESKTOP", "1", 1);
    std::vector<char*> args{script.data()};
    std::vector<std::string> options;
    for (std::string_view rest = TOLM_DESKTOP_OPTIONS; !rest.empty();) {
      const auto cut = rest.find(' ');
      if (cut != 0) options.emplace_back(rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    for (auto& option : options) args.push_back(option.data());
    std::string self = std::filesystem::canonical("/proc/self/exe").string();
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(script.c_str(), args.data());
    std::perror(TOLM_DESKTOP_SCRIPT);
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
