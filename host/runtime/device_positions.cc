// Where each radar is: GEO_POSITION at start, then its position sentences.
#include "runtime/device_positions.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "quar/json.h"

namespace quar_runtime {

namespace {

// Keeps the latest position of each started device in one process-wide table.
// device_position_start creates or resets a device's slot, fills it from the attribute text and
// returns a tap carrying a raw pointer to that slot; on_line then parses position sentences
// arriving through the tap and stores them with set. Slots are not erased, which keeps that raw
// pointer valid for as long as a thread may use the tap. Readers get copies made under the table's
// mutex.
struct Slot {
  DevicePosition position;  // guarded by the table's mutex
};

struct Table {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Slot>> slots;  // slots live as long as the process
  // Start order, which the map, sorted by identifier, does not keep. The pointers stay good
  // because each slot is a separate heap object.
  std::vector<Slot *> order;
};

Table &the_table()
{
  static Table *table = new Table;  // device threads may still read while the process exits
  return *table;
}

int64_t wall_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The driver's reading of a time of day "hhmmss[.ss]": digits for at least
// six characters, each part in range.
bool time_of_day_ok(const char *text)
{
  if (text[0] == '\0')
    return false;
  char *end = nullptr;
  const auto v = static_cast<uint32_t>(std::strtoul(text, &end, 10));
  const long consumed = end - text;
  // strtoul stops at the dot, so a fraction is ignored. "123456.00" gives 123456 with 6 characters
  // consumed and passes; "126000" fails because 6000 exceeds 5999, and "93000" because only 5 were
  // consumed.
  return !(v % 10000 > 5999 || v > 239999 || v % 100 > 59 || consumed <= 5);
}

// The driver's reading of "dddmm.mmmm": degrees before the two digits that
// precede the dot, minutes from there on.
bool coordinate(char *text, double *degrees)
{
  if (text[0] == '\0')
    return false;
  char *dot = std::strchr(text, '.');
  if (dot == nullptr || dot - text < 2)
    return false;
  char *cut = dot - 2;
  // Read before the cut below overwrites the first minute digit. In "05230.5000" the minutes are
  // 30.5, the text left is "052", and the result is 52 + 30.5 / 60 = 52.5083.
  const double minutes = std::strtod(cut, nullptr);
  *cut = '\0';
  const auto whole = static_cast<int32_t>(std::strtol(text, nullptr, 10));
  *degrees = whole + minutes / 60.0;
  return true;
}

// South and west become negative; with other letters the value keeps its sign.
double hemisphere(double value, char letter) { return letter == 'S' || letter == 'W' ? -value : value; }

void set(Slot *slot, double lat, double lon, PositionSource source)
{
  std::lock_guard<std::mutex> lock(the_table().mutex);
  DevicePosition &p = slot->position;
  p.lat = lat;
  p.lon = lon;
  // At 0,0 the source falls back to none as well, so known and source agree.
  p.known = !(lat == 0.0 && lon == 0.0);
  p.source = p.known ? source : PositionSource::none;
  p.updated_ms = wall_ms();
  if (source == PositionSource::radar)
    ++p.reports;
}

void on_line(void *data, const char *piece, size_t len, bool continued)
{
  // The rest of an over-long line is no sentence, as the driver reads it.
  if (continued || len < 6 || std::memcmp(piece, "$RAGLL", 6) != 0)
    return;
  double lat = 0, lon = 0;
  if (parse_ragll_position(piece, &lat, &lon))
    set(static_cast<Slot *>(data), lat, lon, PositionSource::radar);
}

} // namespace

const char *position_source_name(PositionSource source)
{
  switch (source) {
  case PositionSource::attribute: return "GEO_POSITION";
  case PositionSource::radar: return "RAGLL";
  case PositionSource::none: break;
  }
  return "none";
}

bool parse_geo_position(const char *text, double *lat, double *lon)
{
  if (!text)
    return false;
  quar_json *json = quar_json_load_string(text, nullptr);
  bool ok = false;
  // Further elements are ignored: "[52.5, 13.4, 80]" gives 52.5 and 13.4.
  if (json && quar_json_typeof(json) == QUAR_JSON_ARRAY && quar_json_array_size(json) >= 2) {
    *lat = quar_json_real_get(quar_json_array_get(json, 0));
    *lon = quar_json_real_get(quar_json_array_get(json, 1));
    ok = true;
  }
  quar_json_unref(json);
  return ok;
}

bool parse_ragll_position(const char *line, double *lat, double *lon)
{
  char lat_text[16] = {};
  char lon_text[16] = {};
  char time_text[16] = {};
  char lat_letter = '\0', lon_letter = '\0', fixed = '\0';
  if (std::sscanf(line, "$RAGLL,%15[^,],%c,%15[^,],%c,%15[^,],%c,", lat_text, &lat_letter, lon_text, &lon_letter,
                  time_text, &fixed) != 6)
    return false;
  if (!time_of_day_ok(time_text))
    return false;
  // Parsed into locals first, so the caller's values stay untouched when either half is bad.
  double la = 0, lo = 0;
  if (!coordinate(lat_text, &la) || !coordinate(lon_text, &lo))
    return false;
  *lat = hemisphere(la, lat_letter);
  *lon = hemisphere(lo, lon_letter);
  return true;
}

quar_io::LineTap device_position_start(const std::string &id, const char *geo_position)
{
  Table &t = the_table();
  Slot *slot;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto &owned = t.slots[id];
    // A device that starts again gets its old slot back, so it appears once in the order.
    if (!owned) {
      owned = std::make_unique<Slot>();
      owned->position.id = id;
      t.order.push_back(owned.get());
    }
    slot = owned.get();
    // Drops the position and report count of an earlier start, and the identifier with them, which
    // is why it is set again.
    slot->position = DevicePosition{};
    slot->position.id = id;
  }
  // The lock above has ended by now; set takes the same non-recursive mutex.
  double lat = 0, lon = 0;
  if (parse_geo_position(geo_position, &lat, &lon))
    set(slot, lat, lon, PositionSource::attribute);
  quar_io::LineTap tap;
  tap.fn = on_line;
  tap.data = slot;
  return tap;
}

std::vector<DevicePosition> device_positions()
{
  Table &t = the_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  std::vector<DevicePosition> out;
  out.reserve(t.order.size());
  for (const Slot *slot : t.order)
    out.push_back(slot->position);
  return out;
}

bool device_position(const std::string &id, DevicePosition *out)
{
  Table &t = the_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // find, unlike the index operator, adds no slot for an unknown identifier.
  auto it = t.slots.find(id);
  if (it == t.slots.end())
    return false;
  *out = it->second->position;
  return true;
}

} // namespace quar_runtime
