// The bus sink's streams: see bus_stream.h.
#include "bus/bus_stream.h"

#include <algorithm>

namespace quar_bus {

namespace {

constexpr int64_t kNsPerS = 1000000000LL;

std::string seconds(int64_t ns) { return ns == 0 ? "none" : std::to_string(ns / kNsPerS) + " s"; }
std::string bytes(int64_t b) { return b < 0 ? "none" : std::to_string(b) + " bytes"; }

} // namespace

StreamOutcome stream_ensure(jsCtx *js, const StreamWanted &w, std::string &differs)
{
  differs.clear();
  const int64_t age_ns = w.max_age_s * kNsPerS;
  const int64_t dup_ns = std::max<int64_t>(1, (w.max_age_s > 0 ? std::min(w.duplicate_window_s, w.max_age_s)
                                                                : w.duplicate_window_s)) * kNsPerS;
  jsStreamInfo *si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js, w.name.c_str(), nullptr, &jerr);
  if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    std::vector<const char *> subjects;
    for (const std::string &x : w.subjects)
      subjects.push_back(x.c_str());
    cfg.Name = w.name.c_str();
    cfg.Subjects = subjects.data();
    cfg.SubjectsLen = static_cast<int>(subjects.size());
    cfg.Retention = js_LimitsPolicy;
    cfg.Storage = js_FileStorage;
    cfg.Discard = js_DiscardOld;
    cfg.Replicas = w.replicas;
    cfg.MaxAge = age_ns;
    cfg.MaxBytes = w.max_bytes;
    cfg.Duplicates = dup_ns;
    s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
    if (si)
      jsStreamInfo_Destroy(si);
    if (s == NATS_OK)
      return StreamOutcome::made;
    // Made meanwhile by another edge: check it as found.
    if (jerr != JSStreamNameExistErr) {
      const char *last = nats_GetLastError(nullptr);
      differs = std::string("cannot make it: ") + (last && *last ? last : natsStatus_GetText(s));
      return StreamOutcome::failed;
    }
    si = nullptr;
    s = js_GetStreamInfo(&si, js, w.name.c_str(), nullptr, &jerr);
  }
  if (s != NATS_OK || !si) {
    const char *last = nats_GetLastError(nullptr);
    differs = std::string("cannot read it: ") + (last && *last ? last : natsStatus_GetText(s));
    return StreamOutcome::failed;
  }
  const jsStreamConfig *c = si->Config;
  auto add = [&](const std::string &what) { differs += (differs.empty() ? "" : "; ") + what; };
  for (const std::string &x : w.subjects) {
    bool found = false;
    for (int i = 0; i < c->SubjectsLen; ++i)
      found = found || x == c->Subjects[i];
    if (!found)
      add("subjects lack " + x);
  }
  if (c->Retention != js_LimitsPolicy)
    add("retention is not by limits");
  if (c->MaxAge != age_ns)
    add("max age " + seconds(c->MaxAge) + ", wanted " + seconds(age_ns));
  if (c->MaxBytes != w.max_bytes)
    add("max bytes " + bytes(c->MaxBytes) + ", wanted " + bytes(w.max_bytes));
  if (c->Duplicates < dup_ns)
    add("duplicate window " + seconds(c->Duplicates) + ", wanted " + seconds(dup_ns));
  if (c->Discard != js_DiscardOld)
    add("discards new messages when full");
  jsStreamInfo_Destroy(si);
  return differs.empty() ? StreamOutcome::fits : StreamOutcome::differs;
}

} // namespace quar_bus
