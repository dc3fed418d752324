// Pieces of the COPY text rows every table's row format writes: texts
// escaped for COPY, numbers, and the times of the log lines. Private to
// libquar.
#ifndef QUAR_HOST_STORE_ROW_TEXT_H
#define QUAR_HOST_STORE_ROW_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace quar_store {

// "YYYY-MM-DDTHH:MM:SS[.fff...]Z" (years 1-9999) to milliseconds since 1970.
bool row_parse_time(const std::string &text, int64_t &ms);

// True for a UUID's text (8-4-4-4-12 hexadecimal digits).
bool row_is_uuid(const std::string &text);

// Appends a text escaped for COPY's text format (no tab, newline or
// backslash left as is).
void row_append_text(std::string &out, const char *p, size_t n);
void row_append_text(std::string &out, const std::string &s);
void row_append_int(std::string &out, int64_t v);
void row_append_double(std::string &out, double v);

// Appends a null (\N).
inline void row_append_null(std::string &out) { out += "\\N"; }

// Appends a time in milliseconds as timestamptz text, or a null for 0 and
// for a time outside the years 1 to 9999.
void row_append_time_or_null(std::string &out, int64_t ms);

} // namespace quar_store

#endif // QUAR_HOST_STORE_ROW_TEXT_H
