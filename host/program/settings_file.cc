// The settings file (quar.conf): the program's long options as keys, in
// sections, in the INI dialect of the devices file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "core/text_parts.h"
#include "program/options.h"
#include "runtime/attribute_rules.h"

namespace quar_program {

namespace {

// The largest settings file read.
constexpr size_t kSettingsFileMax = size_t{1} << 20;

// The whole file, or false with the cause: a regular file only (a FIFO
// would hold the start), and bounded.
bool read_settings(const std::string &path, std::string &text, std::string &why)
{
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the fstat check below
  // gets to refuse it instead of the start hanging here.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = "cannot read the settings file: " + std::string(std::strerror(errno));
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = "not a regular file, so it is not read as the settings file";
    return false;
  }
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // The cause is taken before close, which may itself change errno.
      why = "cannot read the settings file: " + std::string(std::strerror(errno));
      ::close(fd);
      return false;
    }
    if (n == 0)
      break;
    // Checked against the bytes really read, before they are appended, so a file that grows
    // meanwhile is still bounded. Exactly 1 MiB passes, one byte more is refused.
    if (text.size() + static_cast<size_t>(n) > kSettingsFileMax) {
      why = "the settings file is larger than 1 MiB";
      ::close(fd);
      return false;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// A switch's value: yes/no, true/false, on/off, 1/0.
bool switch_value(const std::string &text, bool &on)
{
  std::string v = text;
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 0x7F may have.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v == "yes" || v == "true" || v == "on" || v == "1")
    on = true;
  else if (v == "no" || v == "false" || v == "off" || v == "0")
    on = false;
  else
    return false;
  return true;
}

// The sections, program first, then as the option table has them.
std::vector<std::string> section_names(const std::vector<OptionKey> &keys)
{
  // Each section is added at its first appearance in the table; the seed keeps program first and
  // present even if no key names it.
  std::vector<std::string> seen = {"program"};
  for (const OptionKey &k : keys)
    if (std::find(seen.begin(), seen.end(), k.section) == seen.end())
      seen.push_back(k.section);
  return seen;
}

std::string sections_text(const std::vector<OptionKey> &keys)
{
  std::string out;
  for (const std::string &s : section_names(keys))
    out += (out.empty() ? "" : ", ") + ("[" + s + "]");
  return out;
}

} // namespace

namespace {

// "unknown key", with the nearest known one when it is likely meant.
std::string unknown_key(const std::string &key, const std::vector<std::string> &names)
{
  std::string near;
  // npos stands for no distance yet: with an empty list of names it stays, and the test below then
  // finds nothing likely. On a tie the earlier name is kept.
  size_t best = std::string::npos;
  for (const std::string &name : names)
    if (size_t d = quar_runtime::text_distance(key, name); d < best) {
      best = d;
      near = name;
    }
  // Up to a third of the longer text may differ, but one edit is accepted even for very short
  // keys: lengths 9 and 8 allow a distance of 3, lengths 2 and 2 allow 1.
  const bool likely = best <= std::max<size_t>(1, std::max(key.size(), near.size()) / 3);
  return "unknown key '" + key + "'" + (likely ? " (did you mean '" + near + "'?)" : " (quar(8) lists the keys)");
}

// A key's value into the options: a switch takes yes or no.
bool apply_key(const OptionKey &k, const std::string &value, ProgramOptions &options, std::string &error)
{
  const std::string shown = "key '" + k.key + "'";
  if (k.takes_value)
    return apply_setting(k.key, shown, value, options, error);
  bool on = false;
  if (!switch_value(value, on)) {
    error = shown + ": '" + value + "' is not yes or no";
    return false;
  }
  // An off switch succeeds without touching options, so it does not undo a switch that is already
  // set. An on switch is applied with an empty value.
  return !on || apply_setting(k.key, shown, "", options, error);
}

} // namespace

// Each bad line adds a problem and reading goes on, so one run reports them all. Lines that are
// good take effect in file order even when others fail; the caller has to look at problems to
// learn of a failure.
void settings_file_apply(const std::string &path, ProgramOptions &options, std::vector<std::string> &problems)
{
  std::string text, why;
  if (!read_settings(path, text, why)) {
    problems.push_back(path + ": " + why);
    return;
  }
  const std::vector<OptionKey> keys = option_keys();
  const std::vector<std::string> sections = section_names(keys);
  std::vector<std::string> names;
  for (const OptionKey &k : keys)
    names.push_back(k.key);
  std::istringstream in(text);
  std::string raw, section;
  bool section_known = false;
  int lineno = 0;
  std::map<std::string, int> given; // key -> line
  auto problem = [&](const std::string &what) { problems.push_back(path + ":" + std::to_string(lineno) + ": " + what); };
  while (std::getline(in, raw)) {
    ++lineno;
    if (!raw.empty() && raw.back() == '\r')
      raw.pop_back();
    const std::string line = quar_core::trim(raw);
    // A comment mark counts only at the start of the line; after a value it is part of the value.
    if (line.empty() || line[0] == ';' || line[0] == '#')
      continue;
    if (line[0] == '[') {
      // A malformed header clears the section, so keys after it are reported as outside one
      // instead of landing in the previous section. An unknown name stays non-empty, and its keys
      // are skipped quietly. For a lone '[' the last character is not ']', so substr is never
      // reached with a wrapped length.
      section = line.back() == ']' ? quar_core::trim(line.substr(1, line.size() - 2)) : "";
      section_known = std::find(sections.begin(), sections.end(), section) != sections.end();
      if (line.back() != ']' || section.empty())
        problem("expected '[section]' or 'key = value', got '" + line + "'");
      else if (!section_known)
        problem("unknown section '[" + section + "]' (the sections: " + sections_text(keys) + ")");
      continue;
    }
    // The first '=' splits the line, so a value may hold more of them: a=b=c gives key a and value
    // b=c.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      problem("expected '[section]' or 'key = value', got '" + line + "'");
      continue;
    }
    const std::string key = quar_core::trim(line.substr(0, equals));
    const std::string value = quar_core::trim(line.substr(equals + 1));
    if (section.empty()) {
      problem("key '" + key + "' outside a section (the sections: " + sections_text(keys) + ")");
      continue;
    }
    if (!section_known)
      continue; // named once, at its header
    auto it = std::find_if(keys.begin(), keys.end(), [&](const OptionKey &k) { return k.key == key; });
    if (it == keys.end()) {
      problem(unknown_key(key, names));
      continue;
    }
    if (it->section != section) {
      problem("key '" + key + "' belongs in [" + it->section + "], not in [" + section + "]");
      continue;
    }
    if (auto first = given.find(key); first != given.end()) {
      problem("key '" + key + "' given twice (first on line " + std::to_string(first->second) + ")");
      continue;
    }
    // Recorded before the value is tried: a key whose value is refused still counts as given, and
    // a later repeat is reported, not applied.
    given[key] = lineno;
    options.conf_lines.emplace_back(key, lineno);
    std::string error;
    if (!apply_key(*it, value, options, error))
      problem(error);
  }
}

} // namespace quar_program
