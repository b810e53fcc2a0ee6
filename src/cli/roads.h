// The roads of the two subcommands, run once the common start-up has built
// the logger, loaded the circuit and checked the secret's length.
//
// `run_verify` serves authentication requests until the server stops;
// `run_auth` makes one authentication attempt and logs its verdict.
#pragma once

#include "circuit/circuit.h"
#include "circuit/error.h"
#include "circuit/secret_bits.h"
#include "cli/command_line.h"
#include "service/logger.h"

namespace norvane {

Result<void> run_verify(const Command::Verify& command, Circuit circuit, SecretBits secret,
                        Logger& logger);

Result<void> run_auth(const Command::Auth& command, Circuit circuit, SecretBits secret,
                      Logger& logger);

}  // namespace norvane
