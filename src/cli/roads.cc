/*
 * Each road returns a custom I/O error at once, naming its road, and uses none of its arguments.
 */
#include "cli/roads.h"

namespace norvane {

Result<void> run_verify(const Command::Verify&, Circuit, SecretBits, Logger&) {
  return fail(IoError::custom("the verify road is not built yet"));
}

Result<void> run_auth(const Command::Auth&, Circuit, SecretBits, Logger&) {
  return fail(IoError::custom("the auth road is not built yet"));
}

}  // namespace norvane
