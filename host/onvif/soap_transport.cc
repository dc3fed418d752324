// SOAP over HTTP(S) with libcurl: one time-out for the whole try, http and
// https only, no redirects, the body capped.
#include "onvif/soap_transport.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "onvif/soap_reply.h"

namespace quar_onvif {

namespace {

// Carries SOAP envelopes over HTTP with libcurl, and checks or rewrites the URLs they go to.
// soap_post uses a new handle for each call, gathers the reply through on_body straight into the
// result, and clears it again if the transfer fails. The URL functions share small wrappers that
// own what libcurl's URL parser allocates. A Sink ties a transfer to the body it fills and
// remembers whether the size cap ended it.
struct Sink {
  std::string *body;
  bool too_large = false;
};

// Taking fewer bytes than offered makes libcurl abort the transfer, and too_large lets soap_post
// name the cause. The check comes before the append, so the body never exceeds kMaxReplyBytes,
// though a reply of exactly that size passes.
size_t on_body(char *data, size_t size, size_t count, void *user)
{
  auto *s = static_cast<Sink *>(user);
  const size_t n = size * count;
  if (s->body->size() + n > kMaxReplyBytes) {
    s->too_large = true;
    return 0;
  }
  s->body->append(data, n);
  return n;
}

struct UrlFree {
  void operator()(CURLU *u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

// With flags 0 libcurl guesses no scheme, so a bare "camera/path" gives null.
Url parse_url(const std::string &text)
{
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return nullptr;
  return u;
}

// A missing part and a failed read both come back as an empty string.
std::string part(CURLU *u, CURLUPart which)
{
  char *value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || !value)
    return "";
  std::string text = value;
  curl_free(value);
  return text;
}

bool web_scheme(CURLU *u)
{
  const std::string scheme = part(u, CURLUPART_SCHEME);
  return scheme == "http" || scheme == "https";
}

} // namespace

bool device_url_usable(const std::string &url, std::string &why)
{
  Url u = parse_url(url);
  if (!u || !web_scheme(u.get()) || part(u.get(), CURLUPART_HOST).empty()) {
    why = "the device URL '" + std::string(u ? url : "(unreadable)") + "' is not an http:// or https:// URL";
    return false;
  }
  if (!part(u.get(), CURLUPART_USER).empty() || !part(u.get(), CURLUPART_PASSWORD).empty()) {
    why = "the device URL holds a user name or password; give them as their own settings";
    return false;
  }
  return true;
}

// With a base on port 8080 with path /a, and a url on port 80 with path /b?c=1, the result is the
// base's host on port 8080 with /b?c=1.
std::string rebase_service_url(const std::string &base, const std::string &url)
{
  Url b = parse_url(base);
  Url u = parse_url(url);
  if (!b || !u || !web_scheme(b.get()) || !web_scheme(u.get()))
    return "";
  const std::string path = part(u.get(), CURLUPART_PATH);
  const std::string query = part(u.get(), CURLUPART_QUERY);
  // A null query removes the part, so a query in base cannot survive into the result. Path and
  // query are read and set with flags 0, neither decoded nor encoded, so percent escapes pass
  // unchanged.
  if (curl_url_set(b.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
      curl_url_set(b.get(), CURLUPART_QUERY, query.empty() ? nullptr : query.c_str(), 0) != CURLUE_OK)
    return "";
  curl_url_set(b.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return part(b.get(), CURLUPART_URL);
}

PostResult soap_post(const std::string &url, const std::string &action, const std::string &envelope,
                     long timeout_ms, const std::string &ca_file)
{
  // Global set-up must happen once, before the first handle; threads that arrive together wait
  // here until it is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  PostResult result;
  CURL *curl = curl_easy_init();
  if (!curl) {
    result.error = "cannot make a transfer";
    return result;
  }
  Sink sink{&result.body};
  char error[CURL_ERROR_SIZE] = "";
  const std::string type = "Content-Type: application/soap+xml; charset=utf-8; action=\"" + action + "\"";
  curl_slist *headers = curl_slist_append(nullptr, type.c_str());
  // A header name without a value removes the header. Otherwise libcurl may send "Expect:
  // 100-continue" with a larger body and wait for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which a program with several threads
  // cannot have.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so envelope must stay unchanged until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(envelope.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "quar-onvif/1");
  if (!ca_file.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  const CURLcode code = curl_easy_perform(curl);
  // Must be read before the handle is cleaned up. The status can be set even when the call fails,
  // for example when a 200 is followed by a body over the cap.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.http_status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    result.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    // The cap is tested first because libcurl itself would only report a write error. Its detailed
    // message comes next, and the general text for the code is used when that is empty.
    result.error = sink.too_large ? "the reply is larger than " + std::to_string(kMaxReplyBytes) + " bytes"
                                  : (error[0] ? error : curl_easy_strerror(code));
    result.body.clear();
    return result;
  }
  // CURLOPT_FAILONERROR is not set, so a 401 or 500 also gets here, with its body kept for the
  // caller.
  result.answered = true;
  return result;
}

} // namespace quar_onvif
