// The main of test binaries that need a desktop. Each run gets its own: unless already inside
// one, the binary re-runs itself under scripts/with-desktop (listing the tests needs none).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) listing = true;
  if (!listing && !std::getenv("TOLM_IN_DESKTOP")) {
    const char* src = std::getenv("TOLM_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/scripts/with-desktop";
    ::setenv("TOLM_IN_DESKTOP", "1", 1);
    std::vector<char*> args{script.data()};
    std::string self = std::filesystem::canonical("/proc/self/exe").string();
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(script.c_str(), args.data());
    std::perror("with-desktop");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
