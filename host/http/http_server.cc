// The HTTP server: libmicrohttpd in epoll mode on one thread of its own,
// suspend and resume for the event streams, a connection limit, time-outs
// and a request size limit, the access rule (http_access.h, http_login.h).
#include "http/http_server.h"

#include <fstream>
#include <iterator>

#include "cameras/cameras.h"
#include "cameras/snapshot_log.h"
#include "cameras/track_pictures.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "http/alarm_actions.h"
#include "http/camera_actions.h"
#include "http/alarm_feed.h"
#include "http/alarm_render.h"
#include "http/connection_guard.h"
#include "http/event_feed.h"
#include "http/http_access.h"
#include "http/http_login.h"
#include "http/http_render.h"
#include "http/page_files.h"
#include "core/quiet_thread.h"
#include "core/host_log.h"
#include "core/thread_name.h"
#include "core/utc_time.h"
#include "picture/picture.h"
#include "quar/logger.h"
#include "quar/memory.h"
#include "quar/netsock.h"
#include "runtime/alarm_service.h"
#include "runtime/site_view.h"
#include "bus/bus_view.h"

namespace quar_http {

namespace {

// The event feed's queue: a burst of a flood (a second of one radar's)
// waits for its thread rather than dropping every stream client.
constexpr size_t kFeedQueueLimit = 1u << 20;       // entries
// Both limits go to the EventFeed. 32 MiB over 1,048,576 entries is 32 bytes an entry, so with
// longer entries the byte limit is the one reached first.
constexpr size_t kFeedQueueBytes = 32u << 20;      // entry bytes
constexpr size_t kClientBufferLimit = 8u << 20;    // bytes per event stream client
constexpr int kMaxStreams = 16;                    // event stream clients at once (memory: 16 x 8 MiB at most)
constexpr unsigned kConnectionTimeoutS = 30;       // idle (or unreadable) connections close after this
constexpr size_t kConnectionMemoryLimit = 32768;   // a request's line and headers must fit
constexpr unsigned kListenBacklog = 1024;
constexpr size_t kAlarmClientLimit = 1u << 20;     // bytes an alarm stream client may leave unread
// Used for the local alarm engine and for the site view alike.
constexpr size_t kRecentClosedShown = 100;         // closed alarms GET /api/alarms gives after the open ones

// Pairs of a path below the Leaflet folder and the content type to serve it with. load_leaflet
// reads them once; a missing file under images/ is skipped, while any other missing file means no
// Leaflet at all.
const char *const kLeafletFiles[][2] = {
    {"leaflet.js", "application/javascript; charset=utf-8"},
    {"leaflet.css", "text/css; charset=utf-8"},
    {"images/layers.png", "image/png"},
    {"images/layers-2x.png", "image/png"},
    {"images/marker-icon.png", "image/png"},
    {"images/marker-icon-2x.png", "image/png"},
    {"images/marker-shadow.png", "image/png"},
};

// A file held in memory and sent without a copy, so body must stay unchanged until the daemon has
// stopped. The type points at a string literal of kLeafletFiles and needs no owner.
struct Asset {
  std::string body;
  const char *type;
};

// The state of one running server. http_server_start builds it and hands its address to the
// libmicrohttpd callbacks as cls, so it must outlive the daemon: http_server_stop deletes it only
// after MHD_stop_daemon has returned.
struct Server {
  HttpOptions options;
  std::unique_ptr<Access> access;
  std::string url;
  MHD_Daemon *daemon = nullptr;
  std::shared_ptr<quar_picture::TrackPicture> picture;  // the process's, read here
  // The stream holders keep plain pointers to these two feeds, so a feed must still exist when the
  // last stream response is freed.
  std::unique_ptr<EventFeed> feed;
  std::unique_ptr<AlarmFeed> alarm_feed;
  // What alarm_service_watch returned; the stop needs it to take the watch away again.
  int alarm_watch = 0;
  std::unique_ptr<ConnectionGuard> guard;
  std::map<std::string, Asset> assets;  // by path: Leaflet's files
  PageFiles page;                       // the plan view's files
  bool leaflet = false;
  std::atomic<bool> stopping{false};
  // requests counts a request once, at its first handler call, not once for each piece of a body.
  // stream_numbers is incremented before use, so the first event stream is number 1.
  std::atomic<uint64_t> requests{0}, stream_numbers{0};
};

// Guards g_server and is held for the whole of a start or a stop. A request handler must not take
// it: the stop waits for the server's thread while holding it, so the two would wait for each
// other for good.
std::mutex g_mutex;
Server *g_server = nullptr;
// Counts event streams and alarm streams together. Raised when a stream's holder is made and
// lowered when its response is freed; the stop waits for it to reach zero.
std::atomic<int> g_streams{0};  // event stream responses not yet freed

// The event stream connections now suspended. The library must not stop
// with one of them suspended, so the stop resumes whatever is still here,
// and once it has begun no stream suspends again.
std::mutex g_suspended_mutex;
// Both this set and the flag below are touched only under g_suspended_mutex. A connection is in
// the set exactly while it is suspended, which is what lets a wake decide whether there is
// anything to resume.
std::set<MHD_Connection *> g_suspended;
bool g_streams_ending = false;

int64_t wall_ms() { return quar_core::wall_clock_ms(); }

// A request handled already (the second call for one that had a body).
int g_seen_marker;

// The mode says who keeps the body: MHD_RESPMEM_MUST_COPY for a caller's temporary,
// MHD_RESPMEM_PERSISTENT only for bytes that outlive the response. A 405 from here names GET and
// HEAD, so the write paths answer through refuse_write instead.
MHD_Result respond(MHD_Connection *c, unsigned status, const char *type, const char *body, size_t len,
                   MHD_ResponseMemoryMode mode, bool auth_challenge = false)
{
  MHD_Response *r = MHD_create_response_from_buffer(len, const_cast<char *>(body), mode);
  if (!r)
    return MHD_NO;
  MHD_add_response_header(r, "Content-Type", type);
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  if (auth_challenge)
    MHD_add_response_header(r, "WWW-Authenticate", "Basic realm=\"quar\", charset=\"UTF-8\"");
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
    MHD_add_response_header(r, "Allow", "GET, HEAD");
  MHD_Result result = MHD_queue_response(c, status, r);
  // Queueing took a reference of its own, so this drops only ours; the response lives on until it
  // has been sent. If queueing failed, this frees it.
  MHD_destroy_response(r);
  return result;
}

MHD_Result respond_text(MHD_Connection *c, unsigned status, const std::string &text, const char *type)
{
  // Copied because the text is usually a temporary that is gone before the library sends it.
  return respond(c, status, type, text.data(), text.size(), MHD_RESPMEM_MUST_COPY);
}

// A one-line reason for a refused request.
MHD_Result refuse(MHD_Connection *c, unsigned status, const char *reason, bool auth_challenge = false)
{
  std::string line = std::to_string(status) + " " + reason + "\n";
  return respond(c, status, "text/plain; charset=utf-8", line.data(), line.size(), MHD_RESPMEM_MUST_COPY,
                 auth_challenge);
}

// An answer of the access rule: the login paths and refusals.
MHD_Result respond_access(MHD_Connection *c, const AccessReply &reply)
{
  MHD_Response *r = MHD_create_response_from_buffer(reply.body.size(), const_cast<char *>(reply.body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (!r)
    return MHD_NO;
  // An answer without a body, such as a plain redirect would be, carries no Content-Type.
  if (!reply.body.empty())
    MHD_add_response_header(r, "Content-Type", reply.type.c_str());
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  for (const auto &[name, value] : reply.headers)
    MHD_add_response_header(r, name.c_str(), value.c_str());
  MHD_Result result = MHD_queue_response(c, reply.status, r);
  MHD_destroy_response(r);
  return result;
}

// The arguments of a request's query. The map keeps the first value of a repeated name and
// duplicate records that there was another, so the request can be refused rather than one value
// chosen silently.
struct Query {
  std::map<std::string, std::string> args;
  bool duplicate = false;
};

// Called by the library once per argument. emplace does not overwrite, so its false result marks a
// repeated name. A name without a value arrives as null and is stored as an empty string. MHD_YES
// asks for the next argument.
MHD_Result collect_arg(void *cls, MHD_ValueKind, const char *key, const char *value)
{
  auto *q = static_cast<Query *>(cls);
  if (!q->args.emplace(key ? key : "", value ? value : "").second)
    q->duplicate = true;
  return MHD_YES;
}

// The query's arguments when all are among allowed; else the reason.
bool read_query(MHD_Connection *c, std::initializer_list<const char *> allowed, Query *q, std::string *why)
{
  MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collect_arg, q);
  if (q->duplicate) {
    *why = "a query parameter is given twice";
    return false;
  }
  // With an empty allowed list the first argument found is refused; serve uses that for the
  // endpoints that take no query.
  for (const auto &[key, value] : q->args) {
    bool known = false;
    for (const char *a : allowed)
      known = known || key == a;
    if (!known) {
      *why = "unknown query parameter";
      return false;
    }
  }
  return true;
}

std::string peer_text(MHD_Connection *c)
{
  const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr)
    return "?";
  quar_sockaddr a{};
  const sockaddr *sa = info->client_addr;
  // The length must fit the family before the copy: sockaddr_in6 is longer than sockaddr_in, and
  // copying the longer size from an IPv4 address would read past its end.
  a.len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(&a.ss, sa, a.len);
  char buf[80];
  return quar_sockaddr_to_str(&a, buf, sizeof buf);
}

// ---- the event stream ------------------------------------------------------

struct StreamHolder {
  // The holder shares ownership of the client, so the client lives at least as long as the
  // response that reads it, even after the feed has let go of it. The feed pointer is not owned.
  std::shared_ptr<StreamClient> client;
  EventFeed *feed;
};

// Resumes a connection only when it is found in the suspended set. A second wake, or one that
// comes after end_streams, finds nothing to erase and does nothing, so a connection is resumed
// once per suspension and a handle that is not in the set is only compared.
void wake_connection(void *handle)
{
  auto *connection = static_cast<MHD_Connection *>(handle);
  std::lock_guard<std::mutex> lock(g_suspended_mutex);
  if (g_suspended.erase(connection))
    MHD_resume_connection(connection);
}

void park_connection(void *handle)
{
  auto *connection = static_cast<MHD_Connection *>(handle);
  // One lock covers both the insertion and the suspension. Without it a wake could come between
  // the two and resume a connection not yet suspended, which would then sleep with its wake
  // already spent.
  std::lock_guard<std::mutex> lock(g_suspended_mutex);
  if (g_streams_ending)
    return;  // the next read ends the stream
  g_suspended.insert(connection);
  MHD_suspend_connection(connection);
}

// These two fit the connection functions to the StreamClient callbacks of the event feed; the
// alarm feed takes park_connection and wake_connection directly.
void stream_wake(StreamClient *c) { wake_connection(c->connection); }

void stream_suspend(StreamClient *c) { park_connection(c->connection); }

// Resumes every suspended stream and lets none suspend again.
void end_streams()
{
  // The flag is set and the set emptied under one lock, so a concurrent park either got in before
  // and is resumed here, or sees the flag and does not suspend.
  std::lock_guard<std::mutex> lock(g_suspended_mutex);
  g_streams_ending = true;
  for (MHD_Connection *connection : g_suspended)
    MHD_resume_connection(connection);
  g_suspended.clear();
}

// Supplies the next bytes of an event stream when the library has room to send. It runs again
// after each resume, so the check for the end comes first and a stream woken by end_streams
// finishes here.
ssize_t stream_read(void *cls, uint64_t, char *buf, size_t max)
{
  auto *h = static_cast<StreamHolder *>(cls);
  {
    // The block ends the lock before the read below. read_client is given stream_suspend, which
    // takes the same mutex, and a std::mutex cannot be taken twice by one thread.
    std::lock_guard<std::mutex> lock(g_suspended_mutex);
    if (g_streams_ending)
      return MHD_CONTENT_READER_END_OF_STREAM;
  }
  ssize_t n = EventFeed::read_client(*h->client, buf, max, stream_suspend);
  // A negative count ends the stream. Zero is passed on as "nothing now", and the library asks
  // again once the connection is resumed.
  return n < 0 ? MHD_CONTENT_READER_END_OF_STREAM : n;
}

// Runs when the last reference to the response is gone, however the stream ended. The client
// leaves the feed before the holder is deleted, and the count falls last, so a zero in g_streams
// means no stream still has work to do here.
void stream_free(void *cls)
{
  auto *h = static_cast<StreamHolder *>(cls);
  h->feed->remove_client(h->client);
  delete h;
  g_streams.fetch_sub(1);
}

// Builds a client, then a response that pulls from it through stream_read, then registers the
// client with the feed. Refusals come before the holder is made, so they have nothing to undo.
MHD_Result serve_events(Server *s, MHD_Connection *c)
{
  Query q;
  std::string why;
  if (!read_query(c, {"device"}, &q, &why))
    return refuse(c, MHD_HTTP_BAD_REQUEST, why.c_str());
  // The check and the increment below are separate steps, which holds because the daemon runs its
  // handlers on one polling thread. Alarm streams count too: with 10 event streams and 6 alarm
  // streams open, the next request for either gets 503.
  if (g_streams.load() >= kMaxStreams)
    return refuse(c, MHD_HTTP_SERVICE_UNAVAILABLE, "too many event stream clients");
  auto client = std::make_shared<StreamClient>();
  auto device = q.args.find("device");
  if (device != q.args.end()) {
    // "?device=" is refused; leaving the parameter out keeps the client's device at its default.
    if (device->second.empty())
      return refuse(c, MHD_HTTP_BAD_REQUEST, "device must name a device");
    client->device = device->second;
  }
  client->number = ++s->stream_numbers;
  client->peer = peer_text(c);
  client->connection = c;
  client->wake = stream_wake;
  auto *holder = new StreamHolder{client, s->feed.get()};
  g_streams.fetch_add(1);
  // From here the response owns the holder and releases it through stream_free. The size is
  // unknown because the stream has no set end, and the library asks for up to 32 KiB at a time.
  MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024, stream_read, holder, stream_free);
  // Without a response stream_free will not be called, so the holder and the count are undone by
  // hand. The client has not been added to the feed yet, so there is nothing to remove there.
  if (!r) {
    delete holder;
    g_streams.fetch_sub(1);
    return MHD_NO;
  }
  // Added only once the response exists, since stream_free is what removes it again. If queueing
  // fails below, destroying the response drops its last reference and the same callback cleans up.
  s->feed->add_client(client);
  MHD_add_response_header(r, "Content-Type", "text/event-stream; charset=utf-8");
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  // Asks an nginx proxy in front not to buffer the response; otherwise events could be held back
  // until its buffer fills.
  MHD_add_response_header(r, "X-Accel-Buffering", "no");
  MHD_Result result = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return result;
}

MHD_Result refuse_and_close(MHD_Connection *c, unsigned status, const char *reason);

// ---- the alarm stream -------------------------------------------------------

struct AlarmStreamHolder {
  // The same ownership as in StreamHolder: the client is shared, the feed only pointed at.
  std::shared_ptr<AlarmClient> client;
  AlarmFeed *feed;
};

// The counterpart of stream_read. No suspend function is passed, as the AlarmFeed was given
// park_connection when it was made. The lock must be released before the read for the same reason
// as there.
ssize_t alarm_stream_read(void *cls, uint64_t, char *buf, size_t max)
{
  auto *h = static_cast<AlarmStreamHolder *>(cls);
  {
    std::lock_guard<std::mutex> lock(g_suspended_mutex);
    if (g_streams_ending)
      return MHD_CONTENT_READER_END_OF_STREAM;
  }
  const ssize_t n = h->feed->read(*h->client, buf, max);
  return n < 0 ? MHD_CONTENT_READER_END_OF_STREAM : n;
}

void alarm_stream_free(void *cls)
{
  auto *h = static_cast<AlarmStreamHolder *>(cls);
  h->feed->remove(h->client);
  delete h;
  g_streams.fetch_sub(1);
}

// GET /api/alarms/events: each alarm log line as it is written.
MHD_Result serve_alarm_events(Server *s, MHD_Connection *c)
{
  // The same counter and limit as the event streams, so the two kinds compete for the 16 places.
  if (g_streams.load() >= kMaxStreams)
    return refuse(c, MHD_HTTP_SERVICE_UNAVAILABLE, "too many event stream clients");
  auto client = std::make_shared<AlarmClient>();
  client->connection = c;
  auto *holder = new AlarmStreamHolder{client, s->alarm_feed.get()};
  g_streams.fetch_add(1);
  MHD_Response *r =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, alarm_stream_read, holder, alarm_stream_free);
  if (!r) {
    delete holder;
    g_streams.fetch_sub(1);
    return MHD_NO;
  }
  // As in serve_events, the client joins the feed only when a response exists whose free callback
  // will remove it.
  s->alarm_feed->add(client);
  MHD_add_response_header(r, "Content-Type", "text/event-stream; charset=utf-8");
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "X-Accel-Buffering", "no");
  MHD_Result result = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return result;
}

// ---- alarms and zones --------------------------------------------------------

MHD_Result serve_alarms(MHD_Connection *c)
{
  // While the site view runs, the alarms of the sites are the answer and the local alarm engine is
  // not asked.
  if (quar_runtime::site_view_running())
    return respond_text(c, MHD_HTTP_OK, render_site_alarms(quar_runtime::site_view_alarms(kRecentClosedShown)),
                        "application/json");
  std::vector<quar_alarms::Alarm> alarms;
  quar_runtime::alarm_service_act([&](quar_alarms::AlarmEngine &engine, int64_t, quar_alarms::Outcome &) {
    // closed++ is evaluated only for closed alarms, because the || stops at the first test for the
    // others. Open alarms are therefore all listed, while the 101st closed one and those after it
    // are left out. The engine's order is kept.
    size_t closed = 0;
    for (quar_alarms::Alarm &a : engine.alarms())
      if (a.state != quar_alarms::AlarmState::closed || closed++ < kRecentClosedShown)
        alarms.push_back(std::move(a));
  });
  // The result of the act is not tested: when the service did not run the callback, the list is
  // empty and the answer is a valid document without alarms.
  return respond_text(c, MHD_HTTP_OK, render_alarms(alarms), "application/json");
}

MHD_Result serve_zones(MHD_Connection *c)
{
  std::string body;
  // Rendered inside the callback, because the zone views point into the rules' zones and must not
  // be kept beyond it. Without an alarm service the answer is a collection of no zones, not an
  // error.
  if (!quar_runtime::alarm_service_act([&](quar_alarms::AlarmEngine &engine, int64_t now_ms, quar_alarms::Outcome &) {
        body = render_zones(engine.zones(now_ms));
      }))
    body = render_zones({});
  return respond_text(c, MHD_HTTP_OK, body, "application/geo+json");
}

std::string alarm_metrics(Server *s)
{
  std::vector<quar_alarms::Alarm> alarms;
  std::vector<quar_alarms::ZoneView> zones;
  std::string out;
  // Read outside the act and used by both branches, so the counters appear in the metrics whether
  // or not the alarm engine can be asked.
  const auto opened = quar_runtime::alarm_service_opened();
  const uint64_t dropped = quar_runtime::alarm_service_dropped(), stream_dropped = s->alarm_feed->dropped();
  if (!quar_runtime::alarm_service_act([&](quar_alarms::AlarmEngine &engine, int64_t now_ms, quar_alarms::Outcome &) {
        // Rendered here: the zone views point into the rules' zones.
        out = render_alarm_metrics(engine.alarms(), engine.zones(now_ms), opened, dropped, stream_dropped);
      }))
    out = render_alarm_metrics(alarms, zones, opened, dropped, stream_dropped);
  return out;
}

// ---- the writes ----------------------------------------------------------------

// A write's request while its body comes in.
struct WriteRequest {
  // Made by begin_write, carried between calls in *con_cls and deleted by request_completed. The
  // writer is decided from the headers and kept here, so the act does not check the credentials
  // again.
  std::string who;
  std::string body;
  // Stays set once set: the rest of the body is then read and dropped.
  bool too_large = false;
};

// The writer a request names: "http" for the token, "http session" for a
// live session, "" for neither. The open form has no token: it writes nothing.
std::string writer_of(Server *s, const char *authorization, const char *session)
{
  if (s->access->open())
    return "";
  // The token is tried before the session, so a request that carries both acts as "http". An empty
  // session cookie counts as none.
  if (s->access->token_ok(authorization))
    return "http";
  if (session && *session && s->access->sessions().valid(session, wall_ms()))
    return "http session";
  return "";
}

// Differs from refuse in two headers: a 405 names POST as the allowed method, and a 401 asks for a
// Bearer token rather than Basic credentials, so a browser does not open its password prompt for a
// write.
MHD_Result refuse_write(MHD_Connection *c, unsigned status, const std::string &why)
{
  std::string line = std::to_string(status) + " " + why + "\n";
  MHD_Response *r = MHD_create_response_from_buffer(line.size(), line.data(), MHD_RESPMEM_MUST_COPY);
  if (!r)
    return MHD_NO;
  MHD_add_response_header(r, "Content-Type", "text/plain; charset=utf-8");
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
    MHD_add_response_header(r, "Allow", "POST");
  if (status == MHD_HTTP_UNAUTHORIZED)
    MHD_add_response_header(r, "WWW-Authenticate", "Bearer realm=\"quar\"");
  MHD_Result result = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return result;
}

// The first call of a write: who, and whether it may act; a WriteRequest
// in *con_cls when it may (its body follows).
MHD_Result begin_write(Server *s, MHD_Connection *c, const char *method, const char *authorization,
                       const char *session, void **con_cls)
{
  *con_cls = &g_seen_marker;
  // The marker set above stands for every refusal below: the later calls for this request then
  // drop its body. It is replaced by a WriteRequest only at the very end, when the write may go
  // on.
  if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0)
    return refuse_write(c, MHD_HTTP_METHOD_NOT_ALLOWED, "a write: only POST");
  const std::string who = writer_of(s, authorization, session);
  if (who.empty())
    return refuse_write(c, MHD_HTTP_UNAUTHORIZED,
                        s->access->open() ? "writes need the access token (quar serves without one)"
                                          : "writes need the access token or a session");
  // True only when the token came in a Bearer header; the 7 is the length of "Bearer " with its
  // space. Browsers send cookies and remembered Basic credentials by themselves but not a Bearer
  // header, so the origin rule is told which kind this is.
  const bool bearer = who == "http" && authorization && strncasecmp(authorization, "Bearer ", 7) == 0;
  const std::string why = origin_refusal(MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin"),
                                         MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST),
                                         s->url, bearer);
  if (!why.empty())
    return refuse_write(c, MHD_HTTP_FORBIDDEN, why);
  if (s->stopping.load())
    return refuse(c, MHD_HTTP_SERVICE_UNAVAILABLE, "shutting down");
  // Refuses early what already declares itself too large. A number too big for strtoull becomes
  // its maximum and is refused as well. A chunked body declares no length and passes here;
  // continue_write counts it as it comes in.
  const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length && std::strtoull(length, nullptr, 10) > kActionBodyMax)
    return refuse_and_close(c, MHD_HTTP_CONTENT_TOO_LARGE, "the body is larger than a write takes");
  // *con_cls takes ownership below, and request_completed frees it even when the client goes away
  // in the middle of the body.
  auto *w = new WriteRequest;
  w->who = who;
  *con_cls = w;
  // Accepted without queueing a response, which tells the library to read the body and call handle
  // again with it.
  return MHD_YES;
}

// The later calls of a write: its body, then the act.
MHD_Result continue_write(MHD_Connection *c, const std::string &path, WriteRequest *w, const char *upload,
                          size_t *upload_size)
{
  // The library hands the body over in pieces and then calls once more with size zero. Setting the
  // size to zero reports a piece as consumed. An overflow is only noted here; the refusal waits
  // for that last call.
  if (*upload_size > 0) {
    // A body of exactly kActionBodyMax bytes is accepted. After the first piece that does not fit,
    // later ones are dropped even if they would, so a body with a hole in it is never put
    // together.
    if (!w->too_large && w->body.size() + *upload_size <= kActionBodyMax)
      w->body.append(upload, *upload_size);
    else
      w->too_large = true;
    *upload_size = 0;
    return MHD_YES;
  }
  if (w->too_large)
    return refuse_and_close(c, MHD_HTTP_CONTENT_TOO_LARGE, "the body is larger than a write takes");
  const char *type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  // Reached once per write, with the whole body. The path chooses between the camera actions and
  // the alarm actions, and both answer with a status and a text.
  const ActionReply reply = is_camera_action_path(path) ? run_camera_action(path, type, w->body, w->who)
                                                        : run_action(path, type, w->body, w->who);
  return respond_text(c, reply.status, reply.body,
                      reply.status == MHD_HTTP_OK ? "application/json" : "text/plain; charset=utf-8");
}

// ---- the other endpoints ---------------------------------------------------

MHD_Result serve_tracks(Server *s, MHD_Connection *c)
{
  Query q;
  std::string why;
  if (!read_query(c, {"trails"}, &q, &why))
    return refuse(c, MHD_HTTP_BAD_REQUEST, why.c_str());
  bool trails = false;
  auto t = q.args.find("trails");
  if (t != q.args.end()) {
    // Only the exact texts count: "?trails" and "?trails=" both give an empty value and are
    // refused, as is "true".
    if (t->second != "0" && t->second != "1")
      return refuse(c, MHD_HTTP_BAD_REQUEST, "trails must be 0 or 1");
    trails = t->second == "1";
  }
  // One reading of the clock serves both the choice of tracks and their rendering, so the two
  // cannot disagree about a track's age.
  const int64_t now = wall_ms();
  const std::string body = render_tracks(s->picture->tracks(now), trails, now, s->picture->timeout_ms());
  return respond_text(c, MHD_HTTP_OK, body, "application/geo+json");
}

MHD_Result send_picture(MHD_Connection *c, const std::string &file);

// GET /api/cameras/NAME/latest.jpg: the camera's last picture.
MHD_Result serve_camera_picture(MHD_Connection *c, const std::string &path)
{
  static const std::string prefix = "/api/cameras/", suffix = "/latest.jpg";
  // The length test refuses an empty name and keeps the subtractions from wrapping below zero. For
  // "/api/cameras/gate/latest.jpg" the sizes are 28 in all, 13 for the prefix and 11 for the
  // suffix, which leaves the 4 letters of "gate".
  if (path.size() <= prefix.size() + suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
    return refuse(c, MHD_HTTP_NOT_FOUND, "no such path (a camera's picture is /api/cameras/NAME/latest.jpg)");
  const std::string name = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // A name is one path segment, so "a/b" is refused before any camera is looked up.
  if (name.find('/') != std::string::npos)
    return refuse(c, MHD_HTTP_NOT_FOUND, "no such path (a camera's picture is /api/cameras/NAME/latest.jpg)");
  // The name must be that of a running camera before a file is asked for. This also separates an
  // unknown camera from one that has not taken a picture yet.
  if (!quar_cameras::camera_stats(name))
    return refuse(c, MHD_HTTP_NOT_FOUND, "no camera of that name runs");
  const std::string file = quar_cameras::camera_latest_picture(name);
  if (file.empty())
    return refuse(c, MHD_HTTP_NOT_FOUND, "the camera has no picture yet");
  return send_picture(c, file);
}

// GET /api/tracks/ID/pictures/CAMERA.jpg: the picture the camera took for
// the track's latest event that got one (as the snapshot log has it).
MHD_Result serve_track_picture(MHD_Connection *c, const std::string &path)
{
  static const std::string prefix = "/api/tracks/", middle = "/pictures/", suffix = ".jpg";
  // The last "/pictures/" divides the path, so a track identity may contain slashes or even that
  // text; a camera's name cannot contain it.
  const size_t at = path.rfind(middle);
  const char *usage = "no such path (a track's picture is /api/tracks/ID/pictures/CAMERA.jpg)";
  // Refuses an empty identity, an empty camera and a wrong ending. For
  // "/api/tracks/7/pictures/gate.jpg" the divider is at 13, so the identity is the 1 character
  // from 12 and the camera the 4 from 23. "/api/tracks/pictures/x.jpg" has it at 11, inside the
  // prefix, and is refused.
  if (at == std::string::npos || at <= prefix.size() || path.size() <= at + middle.size() + suffix.size() ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
    return refuse(c, MHD_HTTP_NOT_FOUND, usage);
  const std::string id = path.substr(prefix.size(), at - prefix.size());
  const std::string camera = path.substr(at + middle.size(), path.size() - at - middle.size() - suffix.size());
  // The request's identity and camera are only compared with the log's entries. The file name
  // comes from the matching entry, never from the path, so a request cannot name a file of its
  // own.
  for (const auto &p : quar_cameras::track_pictures(id))
    if (p.camera == camera)
      return send_picture(c, quar_cameras::snapshot_log_folder() + "/" + p.file);
  return refuse(c, MHD_HTTP_NOT_FOUND, "no picture of that camera for that track");
}

// Sends a picture from its file (an absolute path).
MHD_Result send_picture(MHD_Connection *c, const std::string &file)
{
  // Served from the file itself (the kernel sends it from the page cache):
  // a slow reader holds a descriptor and its connection's small buffer, not
  // a copy of the picture. Pictures are written under a new name, never in
  // place, so the open file stays whole while it is sent.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  // Only a regular file is sent; a folder or a device that opens is refused too, and a symbolic
  // link in the last place already failed at the open.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Saved first, because close may change errno. It is used only when the open itself failed.
    const int err = errno;
    if (fd >= 0)
      close(fd);
    // Running out of descriptors, in the process or the system, passes as other requests finish,
    // so the client is told to try again rather than that the picture is bad.
    if (fd < 0 && (err == EMFILE || err == ENFILE))
      return refuse(c, MHD_HTTP_SERVICE_UNAVAILABLE, "too many open files; try again");
    return refuse(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "the picture cannot be read");
  }
  // The response takes over the descriptor and closes it when it is freed. Only when no response
  // could be made is it still ours to close.
  MHD_Response *r = MHD_create_response_from_fd64(static_cast<uint64_t>(st.st_size), fd);
  if (!r) {
    close(fd);
    return MHD_NO;
  }
  MHD_add_response_header(r, "Content-Type", "image/jpeg");
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  MHD_Result result = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return result;
}

// The page's files, with their ETag: a browser that has one asks again
// with If-None-Match and gets 304 while the file is the same.
MHD_Result serve_page_file(Server *s, MHD_Connection *c, const std::string &path)
{
  PageFile file;
  const PageLookup found = s->page.find(path, &file);
  if (found == PageLookup::missing)
    return refuse(c, MHD_HTTP_NOT_FOUND, "no such path");
  if (found == PageLookup::unreadable)
    return refuse(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "the page's file cannot be read");
  // etag_matches compares the browser's If-None-Match with the file's current tag; the header is
  // null when the browser has no copy yet.
  const bool same = etag_matches(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH),
                                 file.etag);
  // Three kinds of body. A 304 has none. With owned empty, data points at bytes that outlive the
  // request and is sent without a copy. Otherwise the bytes are in file, a local that ends with
  // this function, so they must be copied.
  MHD_Response *r = same ? MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT)
                    : file.owned.empty() ? MHD_create_response_from_buffer(file.size, const_cast<char *>(file.data),
                                                                           MHD_RESPMEM_PERSISTENT)
                                         : MHD_create_response_from_buffer(file.size, file.owned.data(),
                                                                           MHD_RESPMEM_MUST_COPY);
  if (!r)
    return MHD_NO;
  if (!same)
    MHD_add_response_header(r, "Content-Type", file.type);
  // Sent with the 304 as well, so the browser knows which copy was confirmed.
  MHD_add_response_header(r, "ETag", file.etag.c_str());
  // Kept by the browser, and asked again each time (a new build or an edit
  // shows at once).
  MHD_add_response_header(r, "Cache-Control", "no-cache");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  MHD_Result result = MHD_queue_response(c, same ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return result;
}

// Dispatches an admitted GET or HEAD, or refuses its query. Fixed paths are compared first, then
// the two prefixes with a name inside, then Leaflet's files; what is left, unknown API paths
// included, goes to the page's files, which answer 404 for a path they do not have.
MHD_Result serve(Server *s, MHD_Connection *c, const std::string &path)
{
  // These two paths read their own parameters. For the rest an unexpected parameter is an error,
  // so a misspelt or misplaced one is noticed instead of ignored.
  const bool no_query = path != "/api/tracks" && path != "/api/events";
  // (GET /api/alarms and the others take no query either.)
  if (no_query) {
    Query q;
    std::string why;
    if (!read_query(c, {}, &q, &why))
      return refuse(c, MHD_HTTP_BAD_REQUEST, why.c_str());
  }
  if (path == "/api/tracks")
    return serve_tracks(s, c);
  if (path == "/api/events")
    return serve_events(s, c);
  if (path == "/api/alarms")
    return serve_alarms(c);
  if (path == "/api/alarms/events")
    return serve_alarm_events(s, c);
  if (path == "/api/zones")
    return serve_zones(c);
  if (path == "/api/devices") {
    // The same moment is used for selecting the radars and for rendering them.
    const int64_t now = wall_ms();
    if (quar_runtime::site_view_running())
      return respond_text(c, MHD_HTTP_OK,
                          render_site_devices(quar_runtime::site_view_devices(), s->picture->radars(now), now),
                          "application/geo+json");
    return respond_text(c, MHD_HTTP_OK, render_devices(s->picture->radars(now), now),
                        "application/geo+json");
  }
  if (path == "/api/config")
    return respond_text(c, MHD_HTTP_OK, render_config(s->options, s->leaflet), "application/json");
  if (path == "/metrics") {
    // Null when the library cannot tell; the metric then shows 0 connections rather than failing
    // the whole scrape.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(s->daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    const size_t connections = info ? info->num_connections : 0;
    return respond_text(c, MHD_HTTP_OK,
                        render_metrics(s->feed->counts(), s->picture->size(), s->requests.load(), connections) +
                            render_picture_metrics(quar_picture::picture_feed_counts()) +
                            render_guard_metrics(s->guard->header_timeouts(), s->guard->evictions()) +
                            alarm_metrics(s) +
                            (quar_runtime::site_view_running()
                                 ? render_site_metrics(quar_runtime::site_view_sites(), quar_bus::bus_view_status())
                                 : std::string()),
                        "text/plain; version=0.0.4; charset=utf-8");
  }
  // rfind with position 0 looks only at the start of the path, so this is a test for the prefix.
  // "/api/tracks" without the final slash was answered above and does not get here.
  if (path.rfind("/api/cameras/", 0) == 0)
    return serve_camera_picture(c, path);
  if (path.rfind("/api/tracks/", 0) == 0)
    return serve_track_picture(c, path);
  auto asset = s->assets.find(path);
  // Sent from the map without a copy: the assets are filled before the daemon starts and not
  // changed while it runs.
  if (asset != s->assets.end())
    return respond(c, MHD_HTTP_OK, asset->second.type, asset->second.body.data(), asset->second.body.size(),
                   MHD_RESPMEM_PERSISTENT);
  return serve_page_file(s, c, path);
}

// ---- framing and the connection guard ---------------------------------------

struct LengthScan {
  // Kept across all header fields of one request, so that two Content-Length fields are compared
  // just as two members of one field are.
  std::string value;  // the one length every Content-Length field gives
  bool seen = false, conflict = false;
};

// Called for each header field. Names are compared without regard to case. MHD_NO stops the walk
// at the first bad member, since one is enough to refuse the request.
MHD_Result scan_length(void *cls, MHD_ValueKind, const char *key, const char *value)
{
  auto *scan = static_cast<LengthScan *>(cls);
  if (!key || strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) != 0)
    return MHD_YES;
  // A field may hold a list ("5, 5"): each member a number, all the same.
  const std::string text = value ? value : "";
  size_t at = 0;
  for (;;) {
    size_t end = text.find(',', at);
    if (end == std::string::npos)
      end = text.size();
    size_t b = at, e = end;
    while (b < e && (text[b] == ' ' || text[b] == '\t'))
      ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t'))
      --e;
    const std::string member = text.substr(b, e - b);
    // Members are compared as text. "5, 5" passes; "5, 6", "5," with its empty last member, an
    // empty field, "+5" and "5, 05" are all conflicts.
    if (member.empty() || member.find_first_not_of("0123456789") != std::string::npos ||
        (scan->seen && member != scan->value)) {
      scan->conflict = true;
      return MHD_NO;
    }
    scan->value = member;
    scan->seen = true;
    // The end of the text, not a comma, closed this member, so it was the last. After a trailing
    // comma the loop goes round once more and finds the empty member.
    if (end == text.size())
      return MHD_YES;
    at = end + 1;
  }
}

// True when the request's Content-Length fields are bad or disagree: the
// message's end is then unknown, so it is refused and the connection closed.
bool length_conflict(MHD_Connection *c)
{
  LengthScan scan;
  MHD_get_connection_values(c, MHD_HEADER_KIND, scan_length, &scan);
  return scan.conflict;
}

// For refusals where the rest of the message cannot be relied on or is not wanted. "Connection:
// close" keeps leftover body bytes from being read as the next request on the same connection.
MHD_Result refuse_and_close(MHD_Connection *c, unsigned status, const char *reason)
{
  std::string line = std::to_string(status) + " " + reason + "\n";
  MHD_Response *r = MHD_create_response_from_buffer(line.size(), line.data(), MHD_RESPMEM_MUST_COPY);
  if (!r)
    return MHD_NO;
  MHD_add_response_header(r, "Content-Type", "text/plain; charset=utf-8");
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result result = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return result;
}

// The guard's record of this connection, stored as its socket context by notify_connection. It may
// be null, so the guard's functions are handed null in that case.
ConnectionGuard::Record *guard_record(MHD_Connection *c)
{
  const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<ConnectionGuard::Record *>(info->socket_context) : nullptr;
}

// Ties the guard to the life of a connection: opened when the library accepts it, closed when it
// ends. The record travels in the connection's socket context, where guard_record finds it for
// each request in between.
void notify_connection(void *cls, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code)
{
  auto *s = static_cast<Server *>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    *socket_context = info ? s->guard->opened(info->connect_fd) : nullptr;
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    s->guard->closed(static_cast<ConnectionGuard::Record *>(*socket_context));
    *socket_context = nullptr;
  }
}

// Called when a request ends, whether answered, timed out or cut off, which makes it the one place
// that frees a WriteRequest. The marker is a static variable and must not be deleted. The guard
// hears of the end for reads and writes alike.
void request_completed(void *cls, MHD_Connection *c, void **con_cls, MHD_RequestTerminationCode)
{
  if (con_cls && *con_cls && *con_cls != &g_seen_marker) {
    delete static_cast<WriteRequest *>(*con_cls);
    *con_cls = nullptr;
  }
  static_cast<Server *>(cls)->guard->request_done(guard_record(c));
}

// The entry for every request, called several times when there is a body. *con_cls holds the
// state: null at the first call, when the headers are complete; the marker when the request has
// been dealt with; otherwise the WriteRequest of an accepted write.
MHD_Result handle(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                  const char *upload_data, size_t *upload_size, void **con_cls)
{
  auto *s = static_cast<Server *>(cls);
  // The server's thread is libmicrohttpd's: it is named at its first request.
  thread_local const bool named = (quar_core::name_this_thread("quar-http"), true);
  (void)named;
  if (*con_cls == &g_seen_marker) {
    *upload_size = 0;  // the body of a refused request: dropped
    return MHD_YES;
  }
  if (*con_cls)
    return continue_write(c, url ? url : "", static_cast<WriteRequest *>(*con_cls), upload_data, upload_size);
  *con_cls = &g_seen_marker;
  // Reported once per request and before any refusal, so that a client whose request is turned
  // down is not also counted as slow with its headers.
  s->guard->headers_complete(guard_record(c));
  s->requests.fetch_add(1, std::memory_order_relaxed);
  // Checked before all else, because with an uncertain length nobody can say where this request
  // ends and the next begins.
  if (length_conflict(c))
    return refuse_and_close(c, MHD_HTTP_BAD_REQUEST, "conflicting or bad Content-Length");
  const std::string path = url ? url : "";
  const char *authorization = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  const char *session = MHD_lookup_connection_value(c, MHD_COOKIE_KIND, kSessionCookie);
  // The login paths skip the check below, since a visitor who is logging in has no session yet.
  // login_reply is given the method and judges it itself. They are still refused a body and
  // refused during a stop.
  const bool login = is_login_path(path);
  // The writes have their own rule: the token or a session, always, and
  // the request's Origin the server's own.
  if (is_action_path(path) || is_camera_action_path(path))
    return begin_write(s, c, method, authorization, session, con_cls);
  // Comes before the checks of method and path, so a request that is not admitted gets the same
  // kind of refusal whether or not the path exists.
  if (!login && !s->access->admits(authorization, session, wall_ms()))
    return respond_access(c, refusal_reply(path, session != nullptr));
  if (!login && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
    return refuse(c, MHD_HTTP_METHOD_NOT_ALLOWED, "read-only: only GET and HEAD");
  const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  // Only a length of exactly "0" passes as no body. Any Transfer-Encoding is refused, as it
  // announces a body whose size is not given.
  if ((length && std::strcmp(length, "0") != 0) ||
      MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING))
    return refuse(c, MHD_HTTP_BAD_REQUEST, "a request body is not accepted");
  if (s->stopping.load())
    return refuse(c, MHD_HTTP_SERVICE_UNAVAILABLE, "shutting down");
  if (login)
    return respond_access(c, login_reply(*s->access, path, method, authorization, session, wall_ms()));
  return serve(s, c, path);
}

void mhd_log(void *, const char *format, va_list ap)
{
  // A longer message is cut to 511 characters; vsnprintf still ends it with a null, which the
  // strlen below relies on.
  char text[512];
  std::vsnprintf(text, sizeof text, format, ap);
  size_t n = std::strlen(text);
  // Line ends are removed because the log line adds its own.
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
    text[--n] = '\0';
  // Mostly about single clients (a peer that went away): not warnings.
  HOST_LOG(QUAR_LOG_INFO, "HTTP server: %s\n", text);
}

// False only when the file cannot be opened; an empty file gives an empty text and true.
bool read_file(const std::string &path, std::string *out)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream all;
  all << in.rdbuf();
  *out = all.str();
  return true;
}

// Leaflet from the Debian package (or QUAR_LEAFLET_DIR, or the option), read
// once at start; false when it is not there (the page then draws on its own).
bool load_leaflet(Server &s)
{
  // The option wins over the environment, and the environment over the package's folder. A
  // variable that is set but empty counts as not set.
  std::string dir = s.options.leaflet_dir;
  if (dir.empty()) {
    const char *env = std::getenv("QUAR_LEAFLET_DIR");
    dir = env && *env ? env : "/usr/share/javascript/leaflet";
  }
  // Gathered apart and merged only when the required files are all there, so an incomplete folder
  // does not leave some Leaflet paths served and others missing.
  std::map<std::string, Asset> found;
  for (const auto &file : kLeafletFiles) {
    Asset a;
    a.type = file[1];
    if (!read_file(dir + "/" + file[0], &a.body)) {
      if (std::strncmp(file[0], "images/", 7) == 0)
        continue;  // markers are drawn by the page; images are optional
      HOST_LOG(QUAR_LOG_NOTICE, "Leaflet not found in %s; the plan view draws without it\n", dir.c_str());
      return false;
    }
    found.emplace(std::string("/leaflet/") + file[0], std::move(a));
  }
  s.assets.merge(found);
  return true;
}

// Raises the soft limit towards wanted, never lowers it, and goes no further than the hard limit.
// With 100 connections 456 are wanted: a soft limit of 1024 stays, while 256 becomes 456, or 400
// where that is the hard limit. A failure is ignored and the server runs with what it has.
void raise_descriptor_limit(size_t wanted)
{
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
    return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

namespace {

// The address --http names, resolved; false with the cause.
bool listen_address(const std::string &listen, quar_sockaddr &address, std::string *error)
{
  // The last colon divides address and port, as an IPv6 address has colons of its own:
  // "[::1]:8080" gives the port 8080.
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon + 1 == listen.size() ||
      listen.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
    *error = "--http wants ADDR:PORT, got '" + listen + "'";
    return false;
  }
  quar_sockaddr *addrs = nullptr;
  // The first address found is the one used. It is copied out before the list is freed.
  if (quar_sockaddr_resolve(&addrs, listen.c_str(), 0, 0) < 1) {
    *error = "--http: cannot resolve '" + listen + "'";
    return false;
  }
  address = addrs[0];
  quar_free(addrs);
  return true;
}

// The access rule of the options for an address: false with why it is not
// sound (the token file itself is read later).
bool access_rule_sound(const HttpOptions &options, bool loopback, std::string *error)
{
  const std::string &listen = options.listen;
  // There are two sound forms: open, on a loopback address and without a token file, or with a
  // token file on any address. Naming neither is refused even on loopback, so the server is never
  // open by omission.
  if (options.open_loopback) {
    if (!loopback) {
      *error = "--http-open-loopback: --http " + listen + " is not a loopback address";
      return false;
    }
    if (!options.token_file.empty()) {
      *error = "--http-open-loopback and --http-token-file exclude each other (open, or a token for every request)";
      return false;
    }
  } else if (options.token_file.empty()) {
    *error = loopback ? "--http " + listen + " needs --http-token-file (a token for every request, loopback "
                        "included), or --http-open-loopback to serve loopback without one"
                      : "--http " + listen + " is not a loopback address: serving it needs --http-token-file";
    return false;
  }
  return true;
}

} // namespace

// The checks of http_server_start that need neither the token file nor a socket, for judging the
// options beforehand. An empty text means that they found nothing wrong.
std::string http_access_problem(const HttpOptions &options)
{
  quar_sockaddr address;
  std::string error;
  if (!listen_address(options.listen, address, &error) ||
      !access_rule_sound(options, is_loopback(reinterpret_cast<const sockaddr *>(&address.ss)), &error))
    return error;
  return "";
}

// Sets up all that the callbacks use, starts the daemon, then the event feed, then the alarm
// watch. Until the release near the end the unique_ptr owns the server, so an early return frees
// it; g_server is set only after a complete start.
bool http_server_start(const HttpOptions &options, std::string *error)
{
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_server) {
    *error = "the HTTP server runs already";
    return false;
  }
  const std::string &listen = options.listen;
  quar_sockaddr address;
  if (!listen_address(listen, address, error))
    return false;

  auto s = std::make_unique<Server>();
  s->options = options;
  const bool loopback = is_loopback(reinterpret_cast<const sockaddr *>(&address.ss));
  std::string token;
  if (!access_rule_sound(options, loopback, error))
    return false;
  // In the open form the token stays empty and the Access is told that it is open.
  if (!options.open_loopback && !load_token(options.token_file, &token, error))
    return false;
  s->access = std::make_unique<Access>(std::move(token), options.open_loopback);

  // The picture must run before the server does. The shared pointer keeps it alive for the
  // requests even if its owner lets it go meanwhile.
  s->picture = quar_picture::current_picture();
  if (!s->picture) {
    *error = "--http: the track picture does not run";
    return false;
  }
  s->feed = std::make_unique<EventFeed>(kFeedQueueLimit, kClientBufferLimit, kFeedQueueBytes);
  // The alarm streams park and wake through the same functions as the event streams, so
  // end_streams reaches both kinds.
  s->alarm_feed = std::make_unique<AlarmFeed>(kAlarmClientLimit, park_connection, wake_connection);
  if (!s->page.open(options.root, error))
    return false;
  s->leaflet = load_leaflet(*s);

  // A connection that is sent a picture holds its file open too.
  raise_descriptor_limit(2 * static_cast<size_t>(options.max_connections) + 256);
  // Started before the daemon, because notify_connection and handle call the guard from the very
  // first connection.
  s->guard = std::make_unique<ConnectionGuard>(std::chrono::seconds(options.header_timeout_s),
                                               static_cast<unsigned>(options.max_connections));
  if (!s->guard->start()) {
    *error = "--http: cannot start the connection guard";
    return false;
  }
  {
    // An earlier stop in this process left the flag set; without this reset each new stream would
    // end at its first read.
    std::lock_guard<std::mutex> streams(g_suspended_mutex);
    g_streams_ending = false;
  }

  // MHD_ALLOW_SUSPEND_RESUME is what permits park_connection to suspend a connection at all.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (address.ss.ss_family == AF_INET6)
    flags |= MHD_USE_IPv6;
  // The server's thread takes no process signals (they go to the main thread).
  {
    // A new thread inherits the signal mask of the one that makes it, so the signals are blocked
    // only around the start and this thread has its own mask back after the block.
    const quar_core::SignalsBlocked blocked;
    // The options are variadic and nothing converts them: each value must have exactly the type
    // the library reads, hence the casts to unsigned and the size_t of the memory limit. The list
    // must end with MHD_OPTION_END. The address given by MHD_OPTION_SOCK_ADDR is the one bound.
    s->daemon = MHD_start_daemon(
      flags, static_cast<uint16_t>(quar_sockaddr_port(&address)), nullptr, nullptr, handle, s.get(),
      MHD_OPTION_EXTERNAL_LOGGER, mhd_log, nullptr, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&address.ss), MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(options.max_connections), MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutS,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryLimit, MHD_OPTION_LISTEN_BACKLOG_SIZE, kListenBacklog,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(options.max_per_address),
      MHD_OPTION_NOTIFY_CONNECTION, notify_connection, s.get(), MHD_OPTION_NOTIFY_COMPLETED, request_completed,
      s.get(), MHD_OPTION_END);
  }
  if (!s->daemon) {
    *error = "--http: cannot listen on " + listen + ": " + std::strerror(errno);
    return false;
  }
  // Asks the socket which address it really has: with port 0 the system picks a free port, and the
  // URL must show that one.
  const MHD_DaemonInfo *info = MHD_get_daemon_info(s->daemon, MHD_DAEMON_INFO_LISTEN_FD);
  if (info) {
    quar_sockaddr bound{};
    bound.len = sizeof bound.ss;
    if (getsockname(info->listen_fd, reinterpret_cast<sockaddr *>(&bound.ss), &bound.len) == 0)
      address = bound;
  }
  char text[80];
  s->url = std::string("http://") + quar_sockaddr_to_str(&address, text, sizeof text) + "/";
  if (!s->feed->start()) {
    // The daemon already runs here, so a stream may have connected and parked. It must be resumed
    // before the library is stopped.
    end_streams();
    MHD_stop_daemon(s->daemon);
    *error = "--http: cannot start the event feed";
    return false;
  }
  HOST_LOG(QUAR_LOG_NOTICE, "HTTP server on %s (%s%s%s%s)\n", s->url.c_str(),
           s->access->open() ? "open on loopback, no token" : "access token required",
           s->leaflet ? "" : ", without Leaflet", s->page.from_folder() ? ", the page from " : "",
           s->page.from_folder() ? options.root.c_str() : "");
  // The callback holds the feed itself, not the unique_ptr, which is released below. The pointer
  // stays good until the stop, which takes the watch away before deleting the server.
  AlarmFeed *alarm_feed = s->alarm_feed.get();
  s->alarm_watch = quar_runtime::alarm_service_watch([alarm_feed](const std::string &line) { alarm_feed->push(line); });
  g_server = s.release();
  return true;
}

void http_server_stop()
{
  std::lock_guard<std::mutex> lock(g_mutex);
  Server *s = g_server;
  if (!s)
    return;
  // Set first, so that requests on connections still open are answered with 503 while the streams
  // wind down.
  s->stopping = true;
  MHD_quiesce_daemon(s->daemon);
  s->feed->stop();  // no more entries; parked streams are woken and end
  // The watch goes before the alarm feed stops, so no further log line is pushed into a stopped
  // feed and, later, none into a deleted one.
  quar_runtime::alarm_service_unwatch(s->alarm_watch);
  s->alarm_feed->stop();
  // Give the woken streams a moment to send their end (a client that reads
  // nothing keeps its stream: the stop closes it).
  for (int i = 0; i < 100 && g_streams.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The library must not stop with a suspended connection: whatever stream
  // is still suspended is resumed now, and none suspends again.
  end_streams();
  // Ends the server's thread and closes what is left, which frees the remaining stream responses.
  // Their callbacks and the connection notices still use the feeds and the guard, so neither may
  // be destroyed before this returns.
  MHD_stop_daemon(s->daemon);
  // Only now, since closing the last connections above still reported to the guard.
  s->guard->stop();
  HOST_LOG(QUAR_LOG_NOTICE, "HTTP server stopped\n");
  delete s;
  g_server = nullptr;
}

std::string http_server_url()
{
  // Returns a copy made under the lock, so it stays good after a stop. It is empty when no server
  // runs, and a call made during a start or stop waits for that to finish.
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_server ? g_server->url : std::string();
}

} // namespace quar_http
