/*
 * JSON text writing for the audit log: a validating minifier (strings are
 * escaped by core/json_text.h). Private to libquar; exported for its unit tests.
 */
#ifndef QUAR_HOST_JSON_LINES_H
#define QUAR_HOST_JSON_LINES_H

#include <cstddef>
#include <string>

#include "quar/api.h"

namespace quar_audit {

// Deepest nesting of arrays and objects the minifier accepts.
constexpr size_t kJsonMaxDepth = 2048;

// Checks that text (len bytes) is one JSON value (RFC 8259: any value at
// the top, surrounding whitespace allowed, strings well-formed UTF-8) and
// appends its compact form: the same tokens without whitespace between
// them. Returns false and appends nothing when it is not.
//
// Beyond the grammar, so that every reader of the log can load it, it
// refuses what the host's JSON library refuses: a \u0000 escape, an
// unpaired surrogate escape, an integer outside 64 bits, a number too large
// for a double, and nesting deeper than kJsonMaxDepth.
QUAR_API bool json_minify(const char *text, size_t len, std::string &out);

// The same check without a copy: true when text is one JSON value as
// json_minify accepts it; *compact (when not NULL) then says whether the
// text is its own compact form (no whitespace between tokens).
QUAR_API bool json_check(const char *text, size_t len, bool *compact);

} // namespace quar_audit

#endif /* QUAR_HOST_JSON_LINES_H */
