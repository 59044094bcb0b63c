/*
 * Builds the fixed product record: the name, the compiled version and this build's hard-coded
 * Linux x86_64 platform.
 */
#include "app/app_info.h"

#include "web/config.h"

namespace tolm::app {

json::Json app_info() {
  json::Json info = json::Json::object();
  info["name"] = "Tolm";
  info["version"] = std::string(web::config::kVersion);
  info["os"] = "linux";
  info["arch"] = "x86_64";
  return info;
}

}  // namespace tolm::app
