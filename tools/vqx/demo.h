// vqx demo: starts the emulator in this process on loopback and walks one user's day through
// the library's exports, printing each step's result.
#pragma once

#include "options.h"

namespace vqxcli {

int runDemo(const GlobalOptions& options);

}  // namespace vqxcli
