// Errors of the socket layer as the program's I/O errors.
#pragma once

#include "base/fault.h"

#include <system_error>

namespace norvane {

// An error code that carries an errno value (Asio's system category, or the
// standard library's system or generic one, as std::thread reports) becomes
// the operating system's error; any other keeps its message.
IoError io_error_from(const std::error_code& ec);

}  // namespace norvane
