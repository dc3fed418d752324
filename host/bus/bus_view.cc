// The bus viewer: see bus_view.h.
#include "bus/bus_view.h"

#include <nats/nats.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "bus/bus_connect.h"
#include "bus/bus_subject.h"
#include "core/quiet_thread.h"
#include "core/host_log.h"
#include "core/thread_name.h"
#include "quar/logger.h"

namespace quar_bus {

namespace {

// Messages go from the library's callback into a locked queue, and from there in batches to the
// viewer's thread, which splits the subject, updates the counts and calls the handler. The same
// thread makes the subscriptions, so one that fails is tried again while the viewer runs. The free
// functions manage one process-wide view: a start connects, fills the readers and starts the
// thread last; a stop joins that thread before it releases the subscriptions, the context and the
// connection. Requests share the connection but bypass the queue and block their caller.
constexpr int kRetryMs = 2000;

int64_t wall_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// One consumer: a stream, the subjects it reads and where it starts.
struct Reader {
  std::string stream, subject;
  jsDeliverPolicy policy = js_DeliverAll;
  int64_t back_ms = 0;  // by start time: this far back from when it is made
  // Null until the subscription is made; the loop takes a null here as the sign to try again.
  natsSubscription *sub = nullptr;
  uint64_t pending = 0;  // the stream's count still to come, from the last message
};

class BusView {
public:
  BusView(ViewConfig c, ViewHandler h) : config(std::move(c)), handler(std::move(h)) {}
  ~BusView() { stop(); }

  bool start(std::string &error);
  void stop();
  ViewStatus snapshot();
  RequestOutcome request(const std::string &site, const std::string &body, int timeout_ms, std::string &reply,
                         std::string &why);

private:
  static void on_msg(natsConnection *, natsSubscription *, natsMsg *msg, void *closure);
  void run();
  void subscribe_missing();
  void take(Reader &reader, natsMsg *msg);
  void set_state(const std::string &s, const std::string &error);

  ViewConfig config;
  ViewHandler handler;
  natsConnection *nc = nullptr;
  jsCtx *js = nullptr;
  // Held by pointer because each Reader's address is the closure of its subscription and also
  // travels in the queue, so it must not move when the vector grows.
  std::vector<std::unique_ptr<Reader>> readers;
  std::thread thread;

  std::mutex mutex;  // the queue, the flags and the status
  std::condition_variable wake;
  // An entry owns its message: whoever takes it off the queue must destroy it.
  std::deque<std::pair<Reader *, natsMsg *>> queue;
  bool stopping = false;
  ViewStatus status;
  std::map<std::string, ViewSite> sites;
};

// The process's viewer. A stopped one is kept, not freed: a delivery the
// library still makes after the stop finds it there, stopping.
std::atomic<BusView *> g_view{nullptr};
// Serialises start, stop and status. on_msg does not take it and reads g_view atomically instead.
std::mutex g_mutex;

void BusView::on_msg(natsConnection *, natsSubscription *, natsMsg *msg, void *closure)
{
  auto *reader = static_cast<Reader *>(closure);
  BusView *self = g_view.load(std::memory_order_acquire);
  if (!self) {
    natsMsg_Destroy(msg);
    return;
  }
  std::lock_guard lock(self->mutex);
  // The limit counts only what waits here. A batch already swapped out by run is not included, so
  // up to about twice queue_limit messages can be held at once.
  if (self->stopping || self->queue.size() >= self->config.queue_limit) {
    if (!self->stopping)
      ++self->status.dropped;
    natsMsg_Destroy(msg);
    return;
  }
  self->queue.emplace_back(reader, msg);
  // The thread sleeps only on an empty queue, so only the message that ends the emptiness has to
  // wake it.
  if (self->queue.size() == 1)
    self->wake.notify_one();
}

bool BusView::start(std::string &error)
{
  bool refused = false;
  nc = bus_connect(config.link, "quar viewer", true, error, refused);
  if (!nc)
    return false;
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = 5000;
  natsStatus s = natsConnection_JetStream(&js, nc, &jo);
  if (s != NATS_OK) {
    error = natsStatus_GetText(s);
    natsConnection_Destroy(nc);
    nc = nullptr;
    return false;
  }
  std::vector<std::string> patterns;
  for (const std::string &site : config.sites)
    patterns.push_back(subject_token(site));
  // "*" matches exactly one token, so a single set of three readers covers every site; two named
  // sites make six readers.
  if (patterns.empty())
    patterns.push_back("*");
  for (const std::string &p : patterns) {
    auto events = std::make_unique<Reader>();
    events->stream = "QUAR_EVENTS";
    events->subject = "quar." + p + ".events.>";
    events->policy = js_DeliverByStartTime;
    events->back_ms = config.events_back_ms;
    readers.push_back(std::move(events));
    auto states = std::make_unique<Reader>();
    states->stream = "QUAR_EVENTS";
    states->subject = "quar." + p + ".status.>";
    states->policy = js_DeliverLastPerSubject;
    readers.push_back(std::move(states));
    auto alarms = std::make_unique<Reader>();
    alarms->stream = "QUAR_ALARMS";
    alarms->subject = "quar." + p + ".alarms";
    alarms->policy = js_DeliverByStartTime;
    alarms->back_ms = config.alarms_back_ms;
    readers.push_back(std::move(alarms));
  }
  {
    std::lock_guard lock(mutex);
    stopping = false;
    status.running = true;
    status.state = "connecting";
  }
  std::string no_thread;
  // Started last, because run uses the connection, the context and the readers without a lock.
  if (!quar_core::start_quiet_thread(thread, "quar-bus-view", [this] { run(); }, no_thread)) {
    error = "cannot start the bus viewer's thread: " + no_thread;
    // Released here because stop returns early when the thread never became joinable.
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    js = nullptr;
    nc = nullptr;
    return false;
  }
  return true;
}

void BusView::set_state(const std::string &s, const std::string &error)
{
  std::string was;
  {
    std::lock_guard lock(mutex);
    was = status.state;
    status.state = s;
    if (!error.empty())
      status.last_error = error;
  }
  // The loop reports its state on each pass; logging only a change keeps the log quiet. last_error
  // is kept after a recovery, since an empty error does not overwrite it.
  if (was == s)
    return;
  if (s == "connected")
    HOST_LOG(QUAR_LOG_NOTICE, "Bus view: reading %zu stream subject(s)\n", readers.size());
  else if (s == "unreachable")
    HOST_LOG(QUAR_LOG_WARNING, "Bus view: unreachable; retrying\n");
  else if (s == "waiting for streams")
    HOST_LOG(QUAR_LOG_WARNING, "Bus view: %s; retrying\n", error.c_str());
}

void BusView::subscribe_missing()
{
  std::string why;
  size_t made = 0;
  for (auto &r : readers) {
    // Subscriptions that exist are left alone, so a retry neither reads their messages again nor
    // loses their place.
    if (r->sub) {
      ++made;
      continue;
    }
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = r->stream.c_str();
    so.Ordered = true;
    so.Config.DeliverPolicy = r->policy;
    if (r->policy == js_DeliverByStartTime)
      so.Config.OptStartTime = (wall_ms() - r->back_ms) * 1000000;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_Subscribe(&r->sub, js, r->subject.c_str(), &BusView::on_msg, r.get(), nullptr, &so, &jerr);
    if (s != NATS_OK) {
      r->sub = nullptr;
      // Only the first failure is reported; the remaining readers are still tried, so one absent
      // stream does not hold up the others.
      if (why.empty())
        why = "stream " + r->stream + " (" + r->subject + "): " + natsStatus_GetText(s);
      nats_GetLastError(&s);
      continue;
    }
    ++made;
  }
  if (made == readers.size())
    set_state("connected", "");
  else
    set_state("waiting for streams", why);
}

void BusView::take(Reader &reader, natsMsg *msg)
{
  ViewMessage m;
  const std::string subject = natsMsg_GetSubject(msg);
  // quar.SITE.KIND[.DEVICE]
  std::vector<std::string> parts;
  size_t at = 0;
  // Splitting comes before decoding, so an escaped dot does not cut a name: "quar.a%2Eb.status.r1"
  // gives site "a.b", kind "status" and device "r1". An alarms subject has three parts and leaves
  // the device empty.
  for (size_t dot; (dot = subject.find('.', at)) != std::string::npos; at = dot + 1)
    parts.push_back(subject.substr(at, dot - at));
  parts.push_back(subject.substr(at));
  if (parts.size() < 3 || parts[0] != "quar")
    return;
  m.site = subject_name(parts[1]);
  m.kind = parts[2];
  if (parts.size() >= 4)
    m.device = subject_name(parts[3]);
  m.data.assign(natsMsg_GetData(msg) ? natsMsg_GetData(msg) : "", static_cast<size_t>(natsMsg_GetDataLength(msg)));
  jsMsgMetaData *meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) == NATS_OK && meta) {
    m.stored_ms = meta->Timestamp / 1000000;
    // Each message carries the newest count for its consumer, so it replaces the previous one
    // instead of adding to it.
    reader.pending = meta->NumPending;
    jsMsgMetaData_Destroy(meta);
  }
  const int64_t now = wall_ms();
  {
    std::lock_guard lock(mutex);
    ViewSite &site = sites[m.site];
    site.site = m.site;
    site.last_ms = now;
    // The two times can come from different clocks; a stream clock ahead of this one would give a
    // negative lag, which becomes 0. Without metadata the lag is 0 as well.
    site.lag_ms = m.stored_ms ? std::max<int64_t>(0, now - m.stored_ms) : 0;
    ++site.messages;
    ++status.received;
  }
  // Called without the mutex, so a slow handler does not block on_msg; the queue fills meanwhile
  // and messages beyond its limit are dropped and counted.
  handler(m);
}

void BusView::run()
{
  int64_t last_try = 0;
  for (;;) {
    std::deque<std::pair<Reader *, natsMsg *>> batch;
    {
      std::unique_lock lock(mutex);
      // The wait ends after 500 ms even without messages, so the link and the missing
      // subscriptions are still checked on a silent bus. An early wake-up only yields an empty
      // batch.
      if (!stopping && queue.empty())
        wake.wait_for(lock, std::chrono::milliseconds(500));
      // Checked before the swap: what is still queued stays there for stop to destroy, while a
      // batch already taken is handled to its end.
      if (stopping)
        break;
      batch.swap(queue);
    }
    for (auto &[reader, msg] : batch) {
      take(*reader, msg);
      natsMsg_Destroy(msg);
    }
    {
      uint64_t pending = 0;
      // Read without the mutex because only take changes these counts, on this same thread.
      for (auto &r : readers)
        pending += r->pending;
      std::lock_guard lock(mutex);
      status.pending = pending;
    }
    const bool linked = natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
    if (!linked) {
      set_state("unreachable", "no server of the bus answers");
      continue;
    }
    bool missing = false;
    for (auto &r : readers)
      missing = missing || !r->sub;
    if (!missing) {
      set_state("connected", "");
      continue;
    }
    // last_try starts at 0, so the first attempt comes as soon as the link is up; later ones are
    // at least kRetryMs apart.
    if (wall_ms() - last_try >= kRetryMs) {
      last_try = wall_ms();
      subscribe_missing();
    }
  }
}

void BusView::stop()
{
  {
    std::lock_guard lock(mutex);
    if (stopping || !thread.joinable())
      return;
    stopping = true;
    wake.notify_all();
  }
  // Joined with the mutex released, since run needs it to see stopping. Afterwards nothing else
  // changes the readers, so their subscriptions can be released.
  thread.join();
  for (auto &r : readers)
    if (r->sub) {
      natsSubscription_Unsubscribe(r->sub);
      natsSubscription_Destroy(r->sub);
      r->sub = nullptr;
    }
  if (js)
    jsCtx_Destroy(js);
  js = nullptr;
  if (nc) {
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
  }
  nc = nullptr;
  std::lock_guard lock(mutex);
  // on_msg destroys whatever arrives once stopping is set, so the queue can no longer grow and
  // this empties it for good.
  for (auto &[reader, msg] : queue)
    natsMsg_Destroy(msg);
  queue.clear();
  status.running = false;
  status.state = "stopped";
}

ViewStatus BusView::snapshot()
{
  std::lock_guard lock(mutex);
  ViewStatus out = status;
  // The map is sorted by its key, which gives the sites in name order.
  for (const auto &[name, site] : sites)
    out.sites.push_back(site);
  return out;
}

RequestOutcome BusView::request(const std::string &site, const std::string &body, int timeout_ms, std::string &reply,
                                std::string &why)
{
  natsMsg *answer = nullptr;
  const std::string subject = actions_subject(site);
  // Blocks the calling thread for up to timeout_ms, with no lock of the view held, so deliveries
  // go on. reply is set only when answered, why only otherwise.
  natsStatus s = natsConnection_Request(&answer, nc, subject.c_str(), body.data(), static_cast<int>(body.size()),
                                        timeout_ms);
  if (s == NATS_OK) {
    reply.assign(natsMsg_GetData(answer) ? natsMsg_GetData(answer) : "",
                 static_cast<size_t>(natsMsg_GetDataLength(answer)));
    natsMsg_Destroy(answer);
    return RequestOutcome::answered;
  }
  nats_GetLastError(&s);
  if (s == NATS_NO_RESPONDERS) {
    why = "site " + site + " takes no actions now (nothing answers on " + subject + ")";
    return RequestOutcome::no_site;
  }
  if (s == NATS_TIMEOUT) {
    why = "site " + site + " did not answer within " + std::to_string(timeout_ms / 1000) + " s";
    return RequestOutcome::timed_out;
  }
  why = std::string("the request to site ") + site + " failed: " + natsStatus_GetText(s);
  return RequestOutcome::failed;
}

} // namespace

std::string actions_subject(const std::string &site) { return "quar." + subject_token(site) + ".actions"; }

bool bus_view_start(const ViewConfig &config, ViewHandler handler, std::string &error)
{
  std::lock_guard lock(g_mutex);
  if (g_view) {
    error = "the bus viewer runs already";
    return false;
  }
  auto view = std::make_unique<BusView>(config, std::move(handler));
  // Published before start, because on_msg finds the view through g_view and destroys messages
  // while it is null.
  g_view.store(view.get(), std::memory_order_release);
  if (!view->start(error)) {
    // Cleared before the unique_ptr frees the view on return, so g_view does not keep a dangling
    // pointer.
    g_view.store(nullptr);
    return false;
  }
  view.release();
  return true;
}

void bus_view_stop()
{
  std::lock_guard lock(g_mutex);
  BusView *view = g_view.load();
  if (!view)
    return;
  view->stop();  // kept: see g_view
  g_view.store(nullptr);
}

bool bus_view_running()
{
  std::lock_guard lock(g_mutex);
  return g_view.load() != nullptr;
}

ViewStatus bus_view_status()
{
  std::lock_guard lock(g_mutex);
  BusView *view = g_view.load();
  // Without a viewer the result is a default status: not running, with an empty state rather than
  // "stopped".
  return view ? view->snapshot() : ViewStatus{};
}

RequestOutcome bus_view_request(const std::string &site, const std::string &body, int timeout_ms, std::string &reply,
                                std::string &why)
{
  // Not under g_mutex for the wait: a viewer is never freed (see g_view),
  // and one stopped answers at once that its connection is closed.
  BusView *view = g_view.load();
  if (!view) {
    why = "quar does not view the bus";
    return RequestOutcome::failed;
  }
  return view->request(site, body, timeout_ms, reply, why);
}

} // namespace quar_bus
