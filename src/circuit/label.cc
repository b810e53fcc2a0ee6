/*
 * Gives a wire label its text form by hex-encoding its bytes.
 */
#include "circuit/label.h"

#include "base/bytes.h"

namespace norvane {

std::string Label::hex() const { return to_hex(bytes); }

}  // namespace norvane
