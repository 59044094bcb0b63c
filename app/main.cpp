#include <cstdio>

#include "app/app_info.h"

int main() {
  // The desktop shell is not built yet: say what this binary is and stop.
  auto info = tolm::app::app_info();
  std::printf("%s %s (%s/%s)\n", info["name"].get<std::string>().c_str(),
              info["version"].get<std::string>().c_str(), info["os"].get<std::string>().c_str(),
              info["arch"].get<std::string>().c_str());
  return 0;
}
