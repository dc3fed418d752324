// The snapshot log's lines read back, of either shape.
#include "cameras/snapshot_log_read.h"

#include <fstream>

namespace quar_cameras {

bool snapshot_log_parse(std::string_view line, SnapshotLogRecord &out)
{
  return quar_store::snapshot_line_parse(line, out);
}

bool snapshot_log_answers(const SnapshotLogRecord &record, std::string_view device, std::string_view id)
{
  for (const auto &[d, i] : record.tracks)
    if (d == device && i == id)
      return true;
  return false;
}

std::string snapshot_log_track_picture(const std::string &path, std::string_view device, std::string_view id)
{
  std::ifstream in(path);
  std::string line, file;
  SnapshotLogRecord record;
  // An identity written as it is (no character JSON escapes) lets lines
  // that do not name it be passed over unparsed.
  bool plain = true;
  for (char c : id)
    plain = plain && c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
  while (std::getline(in, line)) {
    if (plain && line.find(id) == std::string::npos)
      continue;
    if (snapshot_log_parse(line, record) && !record.file.empty() && snapshot_log_answers(record, device, id))
      file = record.file;
  }
  return file;
}

} // namespace quar_cameras
