// Unicode format characters: the code points of the general categories Cf
// (format), Zl (line separator) and Zp (paragraph separator). They have no
// glyph of their own but change how a terminal lays out the text around them
// (bidirectional overrides, zero-width joiners, line separators), so a
// peer's text shows them as escapes.
#pragma once

namespace norvane {

// Whether `code_point` is of category Cf, Zl or Zp (Unicode 15.1).
bool is_format_character(char32_t code_point);

}  // namespace norvane
