// The edge's answers to the centre's actions: see bus_actions.h.
#include "bus/bus_actions.h"

#include <nats/nats.h>

#include <atomic>
#include <mutex>

#include "bus/bus_connect.h"
#include "bus/bus_view.h"
#include "core/host_log.h"
#include "quar/logger.h"

namespace quar_bus {

namespace {

// Answers requests arriving on the site's action subject by passing each body to one handler and
// publishing what it returns. bus_actions_start() installs the handler, connects and subscribes;
// on_request() then runs for each message until bus_actions_stop() clears the handler and closes
// the connection. g_mutex puts starts and stops in order, while the mutex in this struct settles
// the handler between a stop and a running callback.
struct Responder {
  natsConnection *nc = nullptr;
  natsSubscription *sub = nullptr;
  std::mutex mutex;  // the handler: held while it runs, cleared at the stop
  ActionHandler handler;
};

std::mutex g_mutex;
// One for the process and never freed: a callback the library still runs
// after the stop finds it there, without a handler.
Responder g_one;
Responder *g_responder = nullptr;
std::atomic<uint64_t> g_answered{0};

void on_request(natsConnection *nc, natsSubscription *, natsMsg *msg, void *closure)
{
  auto *r = static_cast<Responder *>(closure);
  const char *reply_to = natsMsg_GetReply(msg);
  const std::string body(natsMsg_GetData(msg) ? natsMsg_GetData(msg) : "",
                         static_cast<size_t>(natsMsg_GetDataLength(msg)));
  std::string answer;
  bool handled = false;
  {
    // Held while the handler runs, so a stop waits for the request in progress. The handler must
    // therefore not call bus_actions_stop(), which would wait for this same mutex.
    std::lock_guard lock(r->mutex);
    if (r->handler) {
      answer = r->handler(body);
      handled = true;
    }
  }
  // A request without a reply subject still reaches the handler, but its answer is discarded and
  // not counted.
  if (handled && reply_to && *reply_to) {
    natsConnection_Publish(nc, reply_to, answer.data(), static_cast<int>(answer.size()));
    g_answered.fetch_add(1, std::memory_order_relaxed);
  }
  natsMsg_Destroy(msg);
}

} // namespace

bool bus_actions_start(const BusConfig &config, ActionHandler handler, std::string &error)
{
  std::lock_guard lock(g_mutex);
  if (g_responder) {
    error = "the bus actions are answered already";
    return false;
  }
  const std::string site = bus_site_name(config.site);
  Responder *r = &g_one;
  {
    std::lock_guard hold(r->mutex);
    // Installed before the subscription exists, so the first request already finds it; each
    // failure below clears it again.
    r->handler = std::move(handler);
  }
  bool refused = false;
  r->nc = bus_connect(config, "quar " + site + " actions", true, error, refused);
  if (!r->nc) {
    std::lock_guard hold(r->mutex);
    r->handler = nullptr;
    return false;
  }
  const std::string subject = actions_subject(site);
  natsStatus s = natsConnection_Subscribe(&r->sub, r->nc, subject.c_str(), on_request, r);
  if (s != NATS_OK) {
    error = std::string("cannot take actions on ") + subject + ": " + natsStatus_GetText(s);
    nats_GetLastError(&s);
    natsConnection_Destroy(r->nc);
    r->nc = nullptr;
    std::lock_guard hold(r->mutex);
    r->handler = nullptr;
    return false;
  }
  HOST_LOG(QUAR_LOG_NOTICE, "Bus: taking the centre's actions on %s\n", subject.c_str());
  g_responder = r;
  return true;
}

void bus_actions_stop()
{
  std::lock_guard lock(g_mutex);
  if (!g_responder)
    return;
  Responder *r = g_responder;
  g_responder = nullptr;
  {
    std::lock_guard hold(r->mutex);
    // Cleared before the subscription is taken down, so a callback that comes in between does
    // nothing but free its message.
    r->handler = nullptr;
  }
  natsSubscription_Unsubscribe(r->sub);
  natsConnection_Close(r->nc);
  natsSubscription_Destroy(r->sub);
  natsConnection_Destroy(r->nc);
  r->sub = nullptr;
  r->nc = nullptr;
}

uint64_t bus_actions_answered() { return g_answered.load(std::memory_order_relaxed); }

} // namespace quar_bus
