/*
 * JSON text the host writes: the one string escaper (used by the audit log's
 * lines and by quar_json_dump) and the UTF-8 check it repairs text with.
 * Private to libquar; exported for its unit tests.
 */
#ifndef QUAR_HOST_CORE_JSON_TEXT_H
#define QUAR_HOST_CORE_JSON_TEXT_H

#include <cstddef>
#include <string>

#include "quar/api.h"

namespace quar_core {

// Appends text (len bytes) as a JSON string, quotes included. '"' and '\'
// are escaped, control characters and DEL become \b \f \n \r \t or \u00XX,
// and every byte that is not part of well-formed UTF-8 becomes \ufffd, so
// the result is valid JSON whatever the input.
QUAR_API void json_append_string(std::string &out, const char *text, size_t len);

// The most bytes json_write_string writes for len bytes of text.
constexpr size_t json_string_bound(size_t len) { return 6 * len + 2; }

// Writes text as json_append_string does, at out, which has room for
// json_string_bound(len) bytes; returns the end of what it wrote.
QUAR_API char *json_write_string(char *out, const char *text, size_t len);

// Length of the well-formed UTF-8 sequence at p (avail bytes left, at least
// one), or 0 with *bad set to the length of its longest well-formed-looking
// start (the part that one U+FFFD replaces).
size_t utf8_sequence(const unsigned char *p, size_t avail, size_t *bad);

// Bytes that a JSON string can hold as they are (printable ASCII but '"' and '\').
struct JsonPlainBytes {
  bool plain[256];
  constexpr JsonPlainBytes() : plain()
  {
    for (int c = 0x20; c < 0x7f; ++c)
      plain[c] = c != '"' && c != '\\';
  }
};
inline constexpr JsonPlainBytes kJsonPlain;

} // namespace quar_core

#endif /* QUAR_HOST_CORE_JSON_TEXT_H */
