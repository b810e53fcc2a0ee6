// The road of `auth`, run once the common start-up has built the logger,
// loaded the circuit and checked the secret's length: `run_auth` makes one
// authentication attempt and logs its verdict.
#pragma once

#include "base/fault.h"
#include "circuit/circuit.h"
#include "circuit/secret_bits.h"
#include "cli/command_line.h"
#include "service/logger.h"

namespace norvane {

// Logs "authentication successful" (INFO) or "authentication failed" (WARN).
Result<void> run_auth(const Command::Auth& command, Circuit circuit, SecretBits secret,
                      Logger& logger);

}  // namespace norvane
