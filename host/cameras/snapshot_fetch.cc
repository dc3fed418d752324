// Snapshot fetches through libcurl: basic or digest authentication, one
// time-out for the whole try, answers classified for the snapshot log.
#include "cameras/snapshot_fetch.h"

#include <curl/curl.h>
#include <mutex>

namespace quar_cameras {

namespace {

// Fetches one picture with libcurl and sorts the result into a FetchOutcome. snapshot_fetch hands
// libcurl a Transfer that points at the result's body and the caller's stop flag; during
// curl_easy_perform, on_body fills that body and on_progress watches the flag. Either callback can
// end the transfer, and the CURLcode, together with too_large, then tells why. A completed
// transfer must still pass the status checks and looks_like_jpeg, and the body is kept for ok
// alone.
struct Transfer {
  std::string *body;
  bool too_large = false;
  const std::atomic<bool> *stop;
};

size_t on_body(char *data, size_t size, size_t count, void *user)
{
  auto *t = static_cast<Transfer *>(user);
  const size_t n = size * count;
  // Checked before appending, so the body cannot grow past the limit; one of exactly
  // kMaxSnapshotBytes is still accepted.
  if (t->body->size() + n > kMaxSnapshotBytes) {
    // libcurl reports a short return as CURLE_WRITE_ERROR; this flag lets snapshot_fetch tell an
    // oversized body from another write error.
    t->too_large = true;
    return 0; // ends the transfer
  }
  t->body->append(data, n);
  return n;
}

int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
  auto *t = static_cast<Transfer *>(user);
  // A value other than 0 makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, which becomes
  // the outcome stopped.
  return t->stop->load(std::memory_order_relaxed) ? 1 : 0;
}

} // namespace

const char *fetch_outcome_name(FetchOutcome outcome)
{
  switch (outcome) {
  case FetchOutcome::ok:
    return "ok";
  case FetchOutcome::http_status:
    return "http status";
  case FetchOutcome::auth_failed:
    return "authentication failed";
  case FetchOutcome::timeout:
    return "timeout";
  case FetchOutcome::refused:
    return "refused";
  case FetchOutcome::dropped:
    return "connection dropped";
  case FetchOutcome::not_jpeg:
    return "not a JPEG";
  case FetchOutcome::too_large:
    return "too large";
  case FetchOutcome::stopped:
    return "stopped";
  case FetchOutcome::failed:
    break;
  }
  return "failed";
}

void fetch_global_init()
{
  // Later calls do nothing and concurrent ones wait for the first, so snapshot_fetch can call this
  // before each transfer.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool looks_like_jpeg(const std::string &body)
{
  // Plain char may be signed, and 0xFF would then compare as -1; the cast makes the comparisons
  // below hold.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(body[i]); };
  // The size test comes first because it keeps size() - 2 from wrapping on a short body. Bytes
  // after the closing FF D9 make the body fail.
  return body.size() >= 4 && byte(0) == 0xFF && byte(1) == 0xD8 && byte(2) == 0xFF &&
         byte(body.size() - 2) == 0xFF && byte(body.size() - 1) == 0xD9;
}

FetchResult snapshot_fetch(const CameraConfig &config, const std::atomic<bool> &stop)
{
  fetch_global_init();
  FetchResult result;
  CURL *curl = curl_easy_init();
  if (!curl) {
    result.error = "cannot make a transfer";
    return result;
  }
  // libcurl keeps plain pointers to transfer and error, so both must live until the handle is
  // cleaned up.
  Transfer transfer{&result.body, false, &stop};
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, config.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // A fourth redirect ends the transfer with a code not listed below, so it counts as failed.
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
  // Fetches run on device threads, where libcurl must not use signals for its time-outs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, config.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, config.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // Without this libcurl does not call on_progress, and stop could not end a running fetch.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "quar-camera/1");
  if (!config.username.empty()) {
    // Digest first where the camera offers it; credentials never follow a
    // redirect to another host (libcurl's default).
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST);
    curl_easy_setopt(curl, CURLOPT_USERNAME, config.username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, config.password.c_str());
  }
  CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.http_status);
  // The type text belongs to the handle, so it is copied into the result before the cleanup.
  char *type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
    result.content_type = type;
  curl_easy_cleanup(curl);

  if (code != CURLE_OK) {
    // The buffer holds libcurl's detailed message when there is one; otherwise the general text
    // for the code is used.
    result.error = error[0] ? error : curl_easy_strerror(code);
    if (code == CURLE_ABORTED_BY_CALLBACK)
      result.outcome = FetchOutcome::stopped;
    else if (code == CURLE_WRITE_ERROR && transfer.too_large)
      result.outcome = FetchOutcome::too_large;
    else if (code == CURLE_OPERATION_TIMEDOUT)
      result.outcome = FetchOutcome::timeout;
    else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST)
      result.outcome = FetchOutcome::refused;
    else if (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING ||
             code == CURLE_SEND_ERROR)
      result.outcome = FetchOutcome::dropped;
    else
      result.outcome = FetchOutcome::failed;
    result.body.clear();
    return result;
  }
  if (result.http_status == 401 || result.http_status == 403) {
    result.outcome = FetchOutcome::auth_failed;
    result.body.clear();
    return result;
  }
  if (result.http_status < 200 || result.http_status > 299) {
    result.outcome = FetchOutcome::http_status;
    result.body.clear();
    return result;
  }
  if (!looks_like_jpeg(result.body)) {
    result.outcome = FetchOutcome::not_jpeg;
    result.error = "the answer is " + (result.content_type.empty() ? std::string("of no type") : result.content_type) +
                   ", " + std::to_string(result.body.size()) + " bytes, not a JPEG picture";
    result.body.clear();
    return result;
  }
  result.outcome = FetchOutcome::ok;
  return result;
}

} // namespace quar_cameras
