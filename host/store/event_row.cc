// Audit log lines decoded into event rows and written as COPY text.
#include "store/event_row.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "audit/json_lines.h"
#include "store/row_text.h"

namespace quar_store {

namespace {

// A cursor over compact, valid JSON (the minifier's output): no whitespace
// between tokens, every token well formed.
struct Cursor {
  // Both pointers borrow from a text that must outlive the cursor and stay unchanged. A copied
  // Cursor moves on its own, so for_each_member does not move its caller's.
  const char *p;
  const char *end;
};

// Skips one string starting at its opening quote.
void skip_string(Cursor &c)
{
  ++c.p;
  while (c.p < c.end && *c.p != '"') {
    // Steps over the escaped character as well, so that the quote in \" does not end the string.
    if (*c.p == '\\')
      ++c.p;
    ++c.p;
  }
  ++c.p;
}

// Skips one value of any kind.
void skip_value(Cursor &c)
{
  if (c.p >= c.end)
    return;
  if (*c.p == '"') {
    skip_string(c);
    return;
  }
  if (*c.p == '{' || *c.p == '[') {
    int depth = 0;
    while (c.p < c.end) {
      char ch = *c.p;
      // Strings are skipped whole so that brackets inside them do not count: in {"a":"}"} the
      // first brace after the colon belongs to the text.
      if (ch == '"') {
        skip_string(c);
        continue;
      }
      ++c.p;
      if (ch == '{' || ch == '[')
        ++depth;
      else if ((ch == '}' || ch == ']') && --depth == 0)
        return;
    }
    return;
  }
  // A number, true, false or null runs up to the next delimiter, which is left for the caller.
  while (c.p < c.end && *c.p != ',' && *c.p != '}' && *c.p != ']')
    ++c.p;
}

// Writes one to four bytes depending on the size of cp; 0x20AC takes the three-byte branch and
// gives E2 82 AC.
void append_utf8(std::string &out, unsigned cp)
{
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Needs four hex digits at p and checks nothing. Setting bit 0x20 folds A-F to a-f, so 00E9 and
// 00e9 both give 14 * 16 + 9 = 233.
unsigned hex4(const char *p)
{
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    char ch = p[i];
    v = v * 16 + static_cast<unsigned>(ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10);
  }
  return v;
}

// Decodes the string at the cursor (valid JSON: escapes and surrogate pairs
// are well formed) and moves past it.
void read_string(Cursor &c, std::string &out)
{
  out.clear();
  ++c.p;
  while (c.p < c.end && *c.p != '"') {
    const char *run = c.p;
    while (c.p < c.end && *c.p != '"' && *c.p != '\\')
      ++c.p;
    out.append(run, static_cast<size_t>(c.p - run));
    if (c.p >= c.end || *c.p == '"')
      break;
    char e = c.p[1];
    c.p += 2;
    switch (e) {
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': {
      unsigned cp = hex4(c.p);
      c.p += 4;
      if (cp >= 0xD800 && cp < 0xDC00 && c.end - c.p >= 6 && c.p[0] == '\\' && c.p[1] == 'u') {
        unsigned lo = hex4(c.p + 2);
        c.p += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      append_utf8(out, cp);
      break;
    }
    default: out += e; break;  // " \ /
    }
  }
  ++c.p;
}

// Calls fn(key, value_begin, value_end) for each member of the object at the
// cursor; false when the cursor is not at an object.
template <class Fn> bool for_each_member(Cursor c, Fn &&fn)
{
  if (c.p >= c.end || *c.p != '{')
    return false;
  ++c.p;
  // One buffer serves all members, so fn must copy the key if it needs it after returning.
  std::string key;
  while (c.p < c.end && *c.p != '}') {
    read_string(c, key);
    ++c.p;  // ':'
    const char *begin = c.p;
    skip_value(c);
    fn(key, begin, c.p);
    if (c.p < c.end && *c.p == ',')
      ++c.p;
  }
  return true;
}

bool read_int32(const char *begin, const char *end, int32_t &out)
{
  // The whole value must be an integer in range: 3.5, "3" and 3000000000 all give false. For 3.5
  // out is left at 3, so it counts only when the result is true.
  auto [ptr, ec] = std::from_chars(begin, end, out);
  return ec == std::errc() && ptr == end;
}

// A classifier's "value" as a number: {"value":"48.1"} or {"value":48.1}.
bool classifier_number(const char *begin, const char *end, double &out)
{
  bool found = false;
  for_each_member(Cursor{begin, end}, [&](const std::string &key, const char *vb, const char *ve) {
    // The first "value" that parses wins; an unusable one leaves found false and a repeated key
    // gets its chance.
    if (key != "value" || found)
      return;
    std::string text;
    if (*vb == '"') {
      Cursor c{vb, ve};
      read_string(c, text);
    } else {
      text.assign(vb, ve);
    }
    const char *s = text.c_str();
    // from_chars takes no leading plus sign, so +48.1 is read from the 4.
    if (*s == '+')
      ++s;
    auto [ptr, ec] = std::from_chars(s, text.c_str() + text.size(), out);
    // from_chars also accepts inf and nan, which isfinite turns away; the comparison of ptr
    // rejects trailing text such as 48.1N.
    found = ec == std::errc() && ptr == text.c_str() + text.size() && !text.empty() && std::isfinite(out);
  });
  return found;
}

} // namespace

bool event_parse(const char *line, size_t len, EventFields &out)
{
  // Keeps its capacity from line to line, one buffer per thread. The member pointers below, lat_b
  // and lng_b among them, point into it, so it must not change before the last classifier_number
  // call.
  thread_local std::string compact;
  compact.clear();
  if (!quar_audit::json_minify(line, len, compact) || compact.empty() || compact[0] != '{')
    return false;
  // Clears what an earlier line left in the caller's object. When the result is false, out may
  // still be partly filled.
  out = EventFields{};
  bool has_time = false, has_device = false, has_classifiers = false;
  std::string text;
  const char *lat_b = nullptr, *lat_e = nullptr, *lng_b = nullptr, *lng_e = nullptr;
  for_each_member(Cursor{compact.data(), compact.data() + compact.size()},
                  [&](const std::string &key, const char *vb, const char *ve) {
                    Cursor c{vb, ve};
                    if (key == "time" && *vb == '"') {
                      read_string(c, text);
                      // With a repeated "time" the last text decides, so a valid one followed by
                      // an invalid one makes the line fail.
                      has_time = row_parse_time(text, out.time_ms);
                    } else if (key == "device" && *vb == '"') {
                      read_string(c, out.device);
                      has_device = true;
                    } else if (key == "type") {
                      out.has_type = read_int32(vb, ve, out.type);
                    } else if (key == "subtype") {
                      out.has_subtype = read_int32(vb, ve, out.subtype);
                    } else if (key == "id" && *vb == '"') {
                      read_string(c, text);
                      // An id that is not a UUID does not reject the line; track_id stays empty
                      // and the row gets a NULL there.
                      if (row_is_uuid(text)) {
                        out.track_id = text;
                        for (char &ch : out.track_id)
                          ch = static_cast<char>(ch >= 'A' && ch <= 'F' ? ch | 0x20 : ch);
                      }
                    } else if (key == "classifiers" && *vb == '{') {
                      out.classifiers.assign(vb, ve);
                      has_classifiers = true;
                      for_each_member(c, [&](const std::string &name, const char *b, const char *e) {
                        // Keeps the first of repeated names. Only the range is noted here; the
                        // number is read after the walk, when both coordinates are known to be
                        // present.
                        if (name == "GEO-lat" && !lat_b) {
                          lat_b = b;
                          lat_e = e;
                        } else if (name == "GEO-lng" && !lng_b) {
                          lng_b = b;
                          lng_e = e;
                        }
                      });
                    } else if (key == "witnesses") {
                      out.witnesses.assign(vb, ve);
                    } else if (key == "snapshots") {
                      out.snapshots.assign(vb, ve);
                    }
                  });
  if (!has_time || !has_device)
    return false;
  // Empty text would not be valid JSON for the column, so a line without a classifiers object gets
  // an empty object.
  if (!has_classifiers)
    out.classifiers = "{}";
  // A position needs both numbers. If only the latitude parses, has_position stays false and both
  // columns are written as NULL.
  if (lat_b && lng_b && classifier_number(lat_b, lat_e, out.latitude) &&
      classifier_number(lng_b, lng_e, out.longitude))
    out.has_position = true;
  return true;
}

size_t event_salvage_offset(const char *line, size_t len)
{
  static const char kStart[] = "{\"time\":";
  const size_t klen = sizeof(kStart) - 1;
  EventFields ignored;
  // Starts at 1, since offset 0 is the whole line, which is event_parse's own case. Each candidate
  // has to parse together with everything up to the line's end.
  for (size_t at = 1; at + klen <= len; ++at) {
    const void *hit = std::memchr(line + at, '{', len - at);
    if (!hit)
      break;
    at = static_cast<size_t>(static_cast<const char *>(hit) - line);
    // The marker is compared byte for byte, so an entry written with a space inside {"time": is
    // not found. The cheap comparison also spares most braces a full parse.
    if (at + klen <= len && std::memcmp(line + at, kStart, klen) == 0 && event_parse(line + at, len - at, ignored))
      return at;
  }
  return std::string::npos;
}

void event_append_copy_row(std::string &out, int64_t source_id, int64_t seq, const EventFields &e)
{
  // The order of the fields must match kEventCopyColumns, since COPY assigns them by place. \N is
  // COPY's NULL. The time and the track id are appended unescaped because their characters are
  // fixed by their format.
  row_append_int(out, source_id);
  out += '\t';
  row_append_int(out, seq);
  out += '\t';
  out += event_time_text(e.time_ms);
  out += '\t';
  row_append_text(out, e.device);
  out += '\t';
  if (e.has_type)
    row_append_int(out, e.type);
  else
    out += "\\N";
  out += '\t';
  if (e.has_subtype)
    row_append_int(out, e.subtype);
  else
    out += "\\N";
  out += '\t';
  if (e.track_id.empty())
    out += "\\N";
  else
    out += e.track_id;
  out += '\t';
  row_append_text(out, e.classifiers);
  out += '\t';
  row_append_text(out, e.witnesses);
  out += '\t';
  row_append_text(out, e.snapshots);
  out += '\t';
  if (e.has_position) {
    row_append_double(out, e.latitude);
    out += '\t';
    row_append_double(out, e.longitude);
  } else {
    // Two NULLs, so that the row still has its twelve fields; COPY refuses a row with fewer.
    out += "\\N\t\\N";
  }
  out += '\n';
}

} // namespace quar_store
