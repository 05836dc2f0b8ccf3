#pragma once

#include <memory>
#include <string>

#include "m1/host/desktop_input.h"

namespace m1::host {

// Injection through XTest on a connection of its own. Null when the display cannot be opened
// or has no XTest.
std::unique_ptr<InputBackend> make_xtest_backend(const std::string& display_name = {});

}  // namespace m1::host
