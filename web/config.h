#pragma once

#include <string_view>

// The application's compiled identity.
namespace tolm::web::config {

inline constexpr std::string_view kProductName = "Tolm";
inline constexpr std::string_view kVersion = "0.4.1";
inline constexpr std::string_view kIdentifier = "software.tolm.app";

}  // namespace tolm::web::config
