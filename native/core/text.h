// Texts that plug-ins write into the host's text area.
#pragma once

#include <cstddef>
#include <string>

namespace orvo::text {

// Size of a unit's text area; a text is read at most this far.
constexpr std::size_t kTextAreaSize = 1024;

// Length of the text at `p`: up to the first zero byte, at most `limit`.
std::size_t bounded_length(const char *p, std::size_t limit);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF), the same rule as Python's strict decoder.
bool is_valid_utf8(const char *p, std::size_t n);

// Windows-1252 to UTF-8. The five bytes that code page leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the same code points as in Latin-1.
std::string cp1252_to_utf8(const char *p, std::size_t n);

// Plug-in text as UTF-8: the bytes themselves when they are valid UTF-8,
// otherwise their Windows-1252 reading (legacy plug-ins write "°" and "µ"
// that way).
std::string plugin_text(const char *p, std::size_t n);

// First number in `text` by the rule of the expression [-+]?\d*\.\d+|\d+
// (leftmost match, the first alternative preferred), with ASCII digits only.
// Returns false when there is none. `exact` comes back false when this
// reading may differ from a full Unicode one (non-ASCII text, or a number
// outside the double range); the caller then reads the text in full.
bool first_number(const char *text, std::size_t n, double &out, bool &exact);

} // namespace orvo::text
