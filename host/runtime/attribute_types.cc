// The value types of the attribute rules: how each kind of attribute value
// is read by the interfaces that use it, and what is wrong with one that
// does not fit. A new type is one row of kTypes and its check.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "quar/json.h"
#include "runtime/attribute_rules.h"

namespace quar_runtime {

namespace {

using Result = std::optional<std::string>;

// Shared by the checks below so that their messages show a value in the same form, 'abc'. A quote
// inside the value is left as it is.
std::string quoted(const std::string &value) { return "'" + value + "'"; }

// Where a comment someone meant to end the line starts: a '#' or ';' after a
// blank. Comments are whole lines only, so it is part of the value.
size_t trailing_comment(const std::string &value)
{
  for (size_t i = 1; i < value.size(); ++i)
    if ((value[i] == '#' || value[i] == ';') && (value[i - 1] == ' ' || value[i - 1] == '\t'))
      return i;
  return std::string::npos;
}

std::string trim_right(std::string text)
{
  // empty() is tested before back(), which is undefined on an empty string; a text of blanks only
  // therefore ends up empty.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  return text;
}

// at must be an index that trailing_comment found: substr throws out_of_range for npos, so each
// caller compares with npos first.
Result comment_problem(const std::string &value, size_t at)
{
  return quoted(value) + " ends in the comment " + quoted(value.substr(at)) +
         ", which is read as part of the value (comments are whole lines only: put it on a line of its own)";
}

// ---- host ------------------------------------------------------------------

bool is_ipv4(const std::string &text)
{
  struct in_addr address;
  // inet_pton returns 1 only for a full dotted address of four numbers; short forms such as
  // "192.0.2" fail, and no name is looked up.
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_ipv6(const std::string &text)
{
  struct in6_addr address;
  // Brackets are not part of the form inet_pton takes, so check_host and check_url cut them off
  // before they ask.
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// A DNS name: labels of letters, digits, '-' and '_', 1-63 bytes, not
// starting or ending with '-'; 253 bytes at most; one final dot allowed.
bool is_host_name(const std::string &text)
{
  std::string name = text;
  // Only one dot is dropped: "a.." becomes "a." and then fails below on its empty last label.
  if (!name.empty() && name.back() == '.')
    name.pop_back();
  if (name.empty() || name.size() > 253)
    return false;
  size_t start = 0;
  // The <= matters for a name that still ends in a dot: start then equals the size, and one more
  // round sees the empty label and refuses the name. After the last sound label start is size + 1,
  // which ends the loop.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string::npos)
      end = name.size();
    std::string label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    // The cast is needed because isalnum is undefined for negative values, which a plain char may
    // hold for bytes above 127.
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
        return false;
    start = end + 1;
  }
  return true;
}

bool all_digits_and_dots(const std::string &text)
{
  return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
}

// Tries the sound address forms first, then the likely mistakes from the most specific to the most
// general, so that the message names the actual slip. The order decides which message a value with
// several problems gets.
Result check_host(const std::string &value, const std::vector<double> &)
{
  const char *right = "a host name, an IPv4 address such as 192.0.2.10 or an IPv6 address such as 2001:db8::10";
  if (value.empty())
    return std::string("empty (") + right + ")";
  size_t comment = trailing_comment(value);
  if (comment != std::string::npos)
    return comment_problem(value, comment);
  if (is_ipv4(value) || is_ipv6(value))
    return std::nullopt;
  // An IPv6 address in brackets, as in a URL, is accepted too: "[2001:db8::10]" is tested as
  // "2001:db8::10".
  if (value.size() > 2 && value.front() == '[' && value.back() == ']' && is_ipv6(value.substr(1, value.size() - 2)))
    return std::nullopt;
  if (all_digits_and_dots(value))
    return quoted(value) + " is not an IPv4 address (four numbers 0-255 joined by dots, such as 192.0.2.10)";
  size_t colon = value.rfind(':');
  if (colon != std::string::npos && colon + 1 < value.size() &&
      value.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
      (is_ipv4(value.substr(0, colon)) || is_host_name(value.substr(0, colon))))
    return quoted(value) + " holds a port (the address alone, " + quoted(value.substr(0, colon)) +
           "; the port has a key of its own)";
  if (is_host_name(value))
    return std::nullopt;
  if (value.find_first_of(" \t") != std::string::npos)
    return quoted(value) + " contains a blank (" + right + ")";
  return quoted(value) + " is not a host name, IPv4 or IPv6 address (" + right + ")";
}

// ---- port16 ------------------------------------------------------------------

// What strtol(value, NULL, 10) cut to 16 bits gives, as the interfaces
// that use this type read a port.
uint16_t port_as_read(const std::string &value)
{
  // The cast keeps the low 16 bits: "70000" gives 70000 - 65536 = 4464, "-1" gives 65535, and a
  // text without a leading number gives 0.
  return static_cast<uint16_t>(std::strtol(value.c_str(), nullptr, 10));
}

// Every complaint about a number also tells which port would really be used, taken from
// port_as_read, so a value that seems to work can still be explained.
Result check_port16(const std::string &value, const std::vector<double> &)
{
  const std::string right = "a decimal port number 1-65535";
  if (value.empty())
    return "empty: read as port 0 (" + right + ")";
  size_t comment = trailing_comment(value);
  if (comment != std::string::npos)
    return comment_problem(value, comment);
  const std::string read = std::to_string(port_as_read(value));
  // Index of the first byte that is no digit: 0 means the value does not start with a digit, npos
  // means digits only, anything else means text after the number, as in "80/tcp" with 2.
  size_t digits_end = value.find_first_not_of("0123456789");
  // A leading blank lands here too, although strtol skips it: " 80" is refused, and the message
  // says it is read as port 80.
  if (digits_end == 0) {
    if ((value[0] == '-' || value[0] == '+') && value.size() > 1 && std::isdigit(static_cast<unsigned char>(value[1])))
      return quoted(value) + " has a sign: read as port " + read + " (" + right + ", without a sign)";
    return quoted(value) + " is not a decimal number: read as port " + read + " (" + right + ")";
  }
  if (digits_end != std::string::npos)
    return quoted(value) + " has " + quoted(value.substr(digits_end)) + " after the number: read as port " + read +
           ", the rest ignored (" + right + " alone)";
  // strtol reports overflow only through errno and never clears it, so it is set to 0 first. By
  // now the value is digits only, so no negative number can reach the tests below.
  errno = 0;
  long number = std::strtol(value.c_str(), nullptr, 10);
  if (errno == ERANGE || number > 65535)
    return quoted(value) + " is above 65535: cut to 16 bits, read as port " + read + " (" + right + ")";
  if (number == 0)
    return "port 0 cannot be connected to (" + right + ")";
  return std::nullopt;
}

// ---- integer MIN MAX -----------------------------------------------------------

Result check_integer(const std::string &value, const std::vector<double> &arguments)
{
  // Both bounds are read without a size check: arguments must hold two numbers, the count that the
  // "integer" row of kTypes declares. The casts drop any fraction of a bound.
  const long long low = static_cast<long long>(arguments[0]);
  const long long high = static_cast<long long>(arguments[1]);
  const std::string right = "a whole number " + std::to_string(low) + "-" + std::to_string(high);
  if (value.empty())
    return "empty (" + right + ")";
  size_t comment = trailing_comment(value);
  if (comment != std::string::npos)
    return comment_problem(value, comment);
  errno = 0;
  char *end = nullptr;
  long long number = std::strtoll(value.c_str(), &end, 10);
  // strtoll skips leading blanks by itself, so blanks are looked for separately: " 5" and "5 6"
  // are both refused here, as is "abc", where nothing was converted.
  if (end == value.c_str() || !std::isdigit(static_cast<unsigned char>(end[-1])) ||
      value.find_first_of(" \t") != std::string::npos)
    return quoted(value) + " is not a whole number (" + right + ")";
  // A number was read but text follows: "1.5" stops at the dot and is reported as having '.5'
  // after the number.
  if (*end != '\0')
    return quoted(value) + " has " + quoted(end) + " after the number (" + right + " alone)";
  if (errno == ERANGE || number < low || number > high)
    return quoted(value) + " is outside " + std::to_string(low) + "-" + std::to_string(high) + " (" + right + ")";
  return std::nullopt;
}

// ---- JSON values -------------------------------------------------------------

struct JsonUnref {
  // Lets unique_ptr drop the reference on every return path of the checks. unique_ptr calls this
  // only for a pointer that is not null.
  void operator()(quar_json *value) const { quar_json_unref(value); }
};
using JsonValue = std::unique_ptr<quar_json, JsonUnref>;

// Words for the messages, with an article so that they fit after "is". Integers and reals are both
// "a number", true and false both "a truth value".
const char *json_kind(const quar_json *value)
{
  switch (quar_json_typeof(value)) {
  case QUAR_JSON_OBJECT:
    return "an object";
  case QUAR_JSON_ARRAY:
    return "an array";
  case QUAR_JSON_STRING:
    return "a string";
  case QUAR_JSON_INTEGER:
  case QUAR_JSON_REAL:
    return "a number";
  case QUAR_JSON_TRUE:
  case QUAR_JSON_FALSE:
    return "a truth value";
  case QUAR_JSON_NULL:
    return "null";
  }
  return "nothing";
}

// Whole numbers count as well, so [48, 11] is as good a position as [48.0, 11.0].
bool is_number(const quar_json *value)
{
  int type = quar_json_typeof(value);
  return type == QUAR_JSON_INTEGER || type == QUAR_JSON_REAL;
}

// Parses value as the interfaces do; when it is not JSON, says so, naming a
// comment left at its end.
Result parse_json(const std::string &value, const std::string &consequence, const std::string &right,
                  JsonValue &parsed)
{
  // On success parsed owns the document and nothing is returned; on a problem parsed stays null,
  // so a caller must return before it uses it.
  parsed.reset(quar_json_load_string(value.c_str(), nullptr));
  if (parsed)
    return std::nullopt;
  size_t comment = trailing_comment(value);
  if (comment != std::string::npos) {
    // The comment is blamed only when the text before it is JSON by itself. "[48.1, 11.5] # site"
    // qualifies; in the broken value ["cam #1" the mark belongs to a name, the part before it does
    // not parse, and the general message is given.
    JsonValue before(quar_json_load_string(trim_right(value.substr(0, comment)).c_str(), nullptr));
    if (before)
      return comment_problem(value, comment);
  }
  return quoted(value) + " is not JSON" + consequence + " (" + right + ")";
}

std::string number_text(double number)
{
  char text[64];
  std::snprintf(text, sizeof(text), "%.10g", number);
  return text;
}

// Works from the outside in: JSON at all, an array, the element count, the element types, and last
// the ranges. Each step relies on the one before it.
Result check_geo_position(const std::string &value, const std::vector<double> &)
{
  const std::string right = "a JSON array of two numbers, [LATITUDE, LONGITUDE] in decimal degrees, such as "
                            "[48.137, 11.575]";
  const std::string none = ": no position is set, so no events until the radar sends its own";
  JsonValue json;
  if (Result bad = parse_json(value, none, right, json))
    return bad;
  if (quar_json_typeof(json.get()) != QUAR_JSON_ARRAY)
    return quoted(value) + " is " + json_kind(json.get()) + ", not an array" + none + " (" + right + ")";
  size_t size = quar_json_array_size(json.get());
  if (size < 2)
    return quoted(value) + " has " + std::to_string(size) + (size == 1 ? " element" : " elements") + none + " (" +
           right + ")";
  // The elements are used while json still holds the array, and no reference to them is dropped
  // here.
  const quar_json *lat = quar_json_array_get(json.get(), 0);
  const quar_json *lon = quar_json_array_get(json.get(), 1);
  // Typical of a decimal comma: [48,137, 11,575] has four elements and would be read as latitude
  // 48 and longitude 137, which the message spells out. It is tested before the ranges, since
  // those two numbers are within them.
  if (size > 2)
    return quoted(value) + " has " + std::to_string(size) +
           " elements: only the first two are read, latitude " + number_text(quar_json_real_get(lat)) +
           " and longitude " + number_text(quar_json_real_get(lon)) + " (" + right +
           ", with '.' as the decimal point)";
  const char *names[] = {"latitude", "longitude"};
  const quar_json *parts[] = {lat, lon};
  for (int i = 0; i < 2; ++i)
    if (!is_number(parts[i]))
      return std::string("the ") + names[i] + " is " + json_kind(parts[i]) + ", which is read as 0 (" + right +
             ", numbers without quotes)";
  double latitude = quar_json_real_get(lat);
  double longitude = quar_json_real_get(lon);
  // Written as a negated range so that a value which compares false with everything (NaN) is
  // refused too; latitude < -90 || latitude > 90 would let it pass.
  if (!(latitude >= -90 && latitude <= 90))
    return "latitude " + number_text(latitude) + " is outside [-90, 90] (" + right + ")";
  if (!(longitude >= -180 && longitude <= 180))
    return "longitude " + number_text(longitude) + " is outside [-180, 180] (" + right + ")";
  return std::nullopt;
}

// An empty array is sound, since the loop has nothing to refuse. Elements are counted from 1 in
// the messages, so index 0 is "element 1".
Result check_string_array(const std::string &value, const std::vector<double> &)
{
  const std::string right = "a JSON array of device names, such as [\"cam-north\", \"cam-east\"], or []";
  const std::string dropped = ": every event of this device is dropped";
  JsonValue json;
  if (Result bad = parse_json(value, dropped, right, json))
    return bad;
  if (quar_json_typeof(json.get()) != QUAR_JSON_ARRAY)
    return quoted(value) + " is " + json_kind(json.get()) + ", not an array" + dropped + " (" + right + ")";
  size_t size = quar_json_array_size(json.get());
  for (size_t i = 0; i < size; ++i) {
    const quar_json *item = quar_json_array_get(json.get(), i);
    if (quar_json_typeof(item) != QUAR_JSON_STRING)
      return "element " + std::to_string(i + 1) + " is " + json_kind(item) + ", not a device name (" + right + ")";
    // The type test above must come first: only a string element has a text whose first byte can
    // be looked at.
    if (!*quar_json_string_get(item))
      return "element " + std::to_string(i + 1) + " is an empty name (" + right + ")";
  }
  return std::nullopt;
}

// ---- url ---------------------------------------------------------------------------

bool is_port_text(const std::string &text)
{
  // Five characters at most keep strtol far from overflow. Leading zeros are allowed within that,
  // so "00080" is port 80, while "99999" fails the range below.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long port = std::strtol(text.c_str(), nullptr, 10);
  return port >= 1 && port <= 65535;
}

Result check_url(const std::string &value, const std::vector<double> &)
{
  const std::string right = "an http:// or https:// URL, such as http://192.0.2.20/snapshot.jpg";
  if (value.empty())
    return "empty (" + right + ")";
  size_t comment = trailing_comment(value);
  if (comment != std::string::npos)
    return comment_problem(value, comment);
  size_t scheme_end = value.find("://");
  // Without "://" the scheme stays empty and is refused below, so scheme_end is a real index
  // wherever it is used after that.
  std::string scheme = scheme_end == std::string::npos ? "" : value.substr(0, scheme_end);
  for (char &c : scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return quoted(value) + " is not an http:// or https:// URL (" + right + ")";
  if (value.find_first_of(" \t") != std::string::npos)
    return quoted(value) + " contains a blank (" + right + ", a blank written %20)";
  std::string rest = value.substr(scheme_end + 3);
  // The authority ends at the first '/', '?' or '#', or at the end of the text. An '@' later in
  // the path or query is therefore no user name.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos)
    return quoted(value.substr(0, scheme_end + 3)) +
           "... holds a user name or password, which would sit in the clear in the devices file (the URL without "
           "them; the password in a file of its own)";
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    // An IPv6 host is bracketed because its own colons would be taken for the one before a port.
    // After the ']' may come nothing or ':' with a valid port; "[::1]:" is refused for its empty
    // port.
    size_t close = host.find(']');
    if (close == std::string::npos || !is_ipv6(host.substr(1, close - 1)) ||
        (close + 1 < host.size() && (host[close + 1] != ':' || !is_port_text(host.substr(close + 2)))))
      return quoted(value) + " has no valid host (" + right + ")";
    return std::nullopt;
  }
  // An IPv6 address without brackets fails through this split: "2001:db8::10" leaves "2001:db8:"
  // as the host, and no host name holds a colon.
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    if (!is_port_text(host.substr(colon + 1)))
      return quoted(value) + " has no valid port after its host (" + right + ")";
    host = host.substr(0, colon);
  }
  if (host.empty() || !(is_ipv4(host) || (!all_digits_and_dots(host) && is_host_name(host))))
    return quoted(value) + " has no valid host (" + right + ")";
  return std::nullopt;
}

// ---- file ---------------------------------------------------------------------------

Result check_file(const std::string &value, const std::vector<double> &)
{
  const std::string right = "the absolute path of a file that quar's user can read";
  if (value.empty())
    return "empty (" + right + ")";
  size_t comment = trailing_comment(value);
  if (comment != std::string::npos)
    return comment_problem(value, comment);
  if (value[0] != '/')
    return quoted(value) + " is not an absolute path (" + right + ")";
  struct stat st;
  // stat follows links, so a link to a readable file is fine for this type; check_secret_file is
  // stricter.
  if (::stat(value.c_str(), &st) != 0)
    return quoted(value) + " cannot be found: " + std::strerror(errno) + " (" + right + ")";
  if (S_ISDIR(st.st_mode))
    return quoted(value) + " is a folder (" + right + ")";
  // access answers for the real user of the calling process, so the result depends on who runs the
  // check.
  if (::access(value.c_str(), R_OK) != 0)
    return quoted(value) + " cannot be read by this user: " + std::strerror(errno) + " (" + right +
           "; check as the user quar runs as)";
  return std::nullopt;
}

// ---- secret-file -------------------------------------------------------------------

// A file that holds a secret: read as the host reads it (a regular file, not
// a link, that only its owner may read or write).
Result check_secret_file(const std::string &value, const std::vector<double> &arguments)
{
  // Runs the plain file checks first, so an empty or relative path gets their messages; what
  // follows adds only the stricter rules.
  if (Result bad = check_file(value, arguments))
    return bad;
  const std::string right = "a regular file that only its owner may read: chmod 600 it";
  struct stat st;
  // lstat looks at the link itself. With stat the link test below could never be true, as stat
  // reports the file a link points to.
  if (::lstat(value.c_str(), &st) != 0)
    return quoted(value) + " cannot be found: " + std::strerror(errno) + " (" + right + ")";
  if (S_ISLNK(st.st_mode))
    return quoted(value) + " is a symbolic link, which is not followed (the file's own path)";
  if (!S_ISREG(st.st_mode))
    return quoted(value) + " is not a regular file (" + right + ")";
  // Any permission bit for group or others is enough to refuse: 0640 fails, 0600 and 0400 pass.
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    return quoted(value) + " may be read by others than its owner, so it is refused (" + right + ")";
  return std::nullopt;
}

// ---- text ------------------------------------------------------------------------

Result check_text(const std::string &value, const std::vector<double> &)
{
  if (value.empty())
    return std::string("empty (a text)");
  return std::nullopt;
}

// Each row gives the name used in a rules text, how many numbers follow it, the summary and the
// check. A check that reads arguments relies on the count in its row; only "integer" has any.
const std::vector<AttributeValueType> kTypes = {
    {"host", 0, "a host name, IPv4 or IPv6 address", check_host},
    {"port16", 0, "a decimal port number 1-65535 (read with strtol and cut to 16 bits)", check_port16},
    {"integer", 2, "a whole number between the two bounds given", check_integer},
    {"geo-position", 0, "a JSON array [LATITUDE, LONGITUDE] of two numbers, latitude -90..90, longitude -180..180",
     check_geo_position},
    {"string-array", 0, "a JSON array of device names (strings)", check_string_array},
    {"url", 0, "an http:// or https:// URL without a user name or password in it", check_url},
    {"file", 0, "the absolute path of a readable file", check_file},
    {"secret-file", 0, "the absolute path of a regular file (not a link) that only its owner may read",
     check_secret_file},
    {"text", 0, "any text that is not empty", check_text},
};

} // namespace

// Returns the table itself, not a copy, so pointers to its rows, as AttributeRule::type holds,
// stay valid while the process runs.
const std::vector<AttributeValueType> &attribute_value_types() { return kTypes; }

// Lenient where check_string_array is strict: text that is not a JSON array gives an empty list,
// and elements that are not strings are skipped. Order, duplicates and empty names are kept.
std::vector<std::string> string_array_items(const std::string &value)
{
  std::vector<std::string> items;
  JsonValue json(quar_json_load_string(value.c_str(), nullptr));
  if (!json || quar_json_typeof(json.get()) != QUAR_JSON_ARRAY)
    return items;
  for (size_t i = 0; i < quar_json_array_size(json.get()); ++i) {
    const quar_json *item = quar_json_array_get(json.get(), i);
    if (quar_json_typeof(item) == QUAR_JSON_STRING)
      items.push_back(quar_json_string_get(item));
  }
  return items;
}

} // namespace quar_runtime
