#pragma once

#include "base/json.h"

namespace tolm::app {

// {"name","version","os","arch"}: the product, its compiled version and this build's platform.
json::Json app_info();

}  // namespace tolm::app
