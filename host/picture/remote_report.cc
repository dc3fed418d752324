// A track report from an audit line that came from another quar.
#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "audit/audit_observer.h"
#include "picture/track_picture.h"

namespace quar_picture {

namespace {

// Rebuilds a RemoteReport from one JSON audit line. remote_report_of parses the line, insists on
// an id, a device and a position, and only then fills in the time, track number and witnesses. The
// helpers work on borrowed jansson references, and since its getters accept null, a missing member
// simply comes out as null or false.
const char *text_of(json_t *o, const char *key) { return json_string_value(json_object_get(o, key)); }

// "2026-12-22T15:04:05.123Z" (any fraction, or none) as epoch milliseconds; 0 when it is not.
int64_t time_ms_of(const char *text)
{
  if (!text)
    return 0;
  int y, mo, d, h, mi, s, used = 0;
  // %n stores how many characters were read without counting as a field, so six is a full match
  // and used points at a possible fraction.
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6)
    return 0;
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // timegm reads the fields as UTC, whatever the process's time zone.
  int64_t ms = static_cast<int64_t>(timegm(&t)) * 1000;
  const char *p = text + used;
  if (*p == '.') {
    // Each digit weighs a tenth of the one before: ".5" adds 500 and ".123" adds 100 + 20 + 3.
    // From the fourth digit on the scale is 0, so finer digits are dropped.
    int64_t scale = 100;
    for (++p; *p >= '0' && *p <= '9'; ++p) {
      ms += (*p - '0') * scale;
      scale /= 10;
    }
  }
  return ms;
}

// The "value" of a classifier: a JSON object with one (as the module writes
// them), or the text itself.
bool classifier_value(json_t *classifiers, const char *key, std::string *out)
{
  json_t *c = json_object_get(classifiers, key);
  if (json_is_object(c))
    c = json_object_get(c, "value");
  if (json_is_string(c)) {
    *out = json_string_value(c);
    return true;
  }
  if (json_is_number(c)) {
    char text[64];
    // 17 significant digits are enough for the text to give back the same double.
    std::snprintf(text, sizeof text, "%.17g", json_number_value(c));
    *out = text;
    return true;
  }
  return false;
}

// Going through text lets a coordinate be a JSON number or a string holding one.
bool number_of(json_t *classifiers, const char *key, double *value)
{
  std::string text;
  return classifier_value(classifiers, key, &text) && quar_audit::parse_finite_number(text, value);
}

} // namespace

bool remote_report_of(const std::string &line, const std::string &site, RemoteReport *r)
{
  json_error_t error;
  json_t *root = json_loadb(line.data(), line.size(), 0, &error);
  if (!json_is_object(root)) {
    json_decref(root);
    return false;
  }
  json_t *classifiers = json_object_get(root, "classifiers");
  const char *id = text_of(root, "id"), *device = text_of(root, "device");
  *r = RemoteReport{};
  // The range is tested only after both numbers were read. On false, r may already hold a
  // coordinate, but none of the texts.
  bool ok = id && device && number_of(classifiers, "GEO-lat", &r->lat) && number_of(classifiers, "GEO-lng", &r->lon) &&
            r->lat >= -90 && r->lat <= 90;
  if (ok) {
    r->site = site;
    r->id = id;
    r->device = device;
    r->ms = time_ms_of(text_of(root, "time"));
    // The result is ignored because the track number is optional.
    classifier_value(classifiers, "GEO-Pathfinder-trackid", &r->number);
    size_t i;
    json_t *w;
    json_array_foreach(json_object_get(root, "witnesses"), i, w) if (json_is_string(w))
        r->witnesses.push_back(json_string_value(w));
  }
  // id and device point into root, so this has to come after they are copied.
  json_decref(root);
  return ok;
}

} // namespace quar_picture
