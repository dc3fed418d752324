// A connection to the bus from the bus options.
#include "bus/bus_connect.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/secret_file.h"

namespace quar_bus {

namespace {

std::string trimmed(std::string s)
{
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
    ++i;
  return s.substr(i);
}

// The connection's own settings: the servers, name, reconnects, time-outs, TLS.
natsStatus set_connection_options(natsOptions *opts, const BusConfig &config, const std::string &name,
                                  bool in_background)
{
  std::vector<const char *> urls;
  for (const std::string &u : config.urls)
    urls.push_back(u.c_str());
  natsStatus s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK)
    s = natsOptions_SetName(opts, name.c_str());
  if (s == NATS_OK)
    s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK)
    s = natsOptions_SetReconnectWait(opts, 250);
  if (s == NATS_OK)
    s = natsOptions_SetTimeout(opts, 3000);
  if (s == NATS_OK)
    s = natsOptions_SetReconnectBufSize(opts, 8 << 20);
  if (s == NATS_OK && in_background)
    s = natsOptions_SetRetryOnFailedConnect(opts, true, nullptr, nullptr);
  if (s == NATS_OK && !config.ca_file.empty()) {
    s = natsOptions_SetSecure(opts, true);
    if (s == NATS_OK)
      s = natsOptions_LoadCATrustedCertificates(opts, config.ca_file.c_str());
  }
  return s;
}

// The public key (a line starting with U) of an NKey seed file's text.
std::string nkey_public_key(const std::string &text)
{
  std::string pub;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string l = trimmed(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (l.size() > 1 && l[0] == 'U')
      pub = l;
    if (nl == std::string::npos)
      break;
    at = nl + 1;
  }
  return pub;
}

// The credentials from their files, each checked as a secret first; false
// with why when a file will not do (s then holds the library's status).
bool set_credentials(natsOptions *opts, const BusConfig &config, natsStatus &s, std::string &why)
{
  std::string secret;
  if (s == NATS_OK && !config.token_file.empty()) {
    if (!quar_core::secret_file_read(config.token_file, "the bus token file", 1u << 16, secret, why))
      return false;
    secret = trimmed(secret);
    s = natsOptions_SetToken(opts, secret.c_str());
    std::fill(secret.begin(), secret.end(), '\0');
  }
  if (s == NATS_OK && !config.creds_file.empty()) {
    // The library reads the file itself, at each connect: checked as any secret first.
    std::string text;
    const bool fit = quar_core::secret_file_read(config.creds_file, "the bus creds file", 1u << 16, text, why);
    std::fill(text.begin(), text.end(), '\0');
    if (!fit)
      return false;
    s = natsOptions_SetUserCredentialsFromFiles(opts, config.creds_file.c_str(), nullptr);
  }
  if (s == NATS_OK && !config.nkey_file.empty()) {
    // The file holds the public key (a line starting with U) and its seed.
    std::string text;
    if (!quar_core::secret_file_read(config.nkey_file, "the bus NKey seed file", 1u << 16, text, why))
      return false;
    const std::string pub = nkey_public_key(text);
    std::fill(text.begin(), text.end(), '\0');
    if (pub.empty()) {
      why = "the bus NKey seed file holds no public key (a line starting with U)";
      return false;
    }
    s = natsOptions_SetNKeyFromSeed(opts, pub.c_str(), config.nkey_file.c_str());
  }
  return true;
}

// Why a connect failed, in words an operator can act on.
std::string connect_failure(natsStatus s)
{
  const char *last = nats_GetLastError(nullptr);
  if (s == NATS_CONNECTION_AUTH_FAILED)
    return "the bus refused the credentials";
  if (s == NATS_SSL_ERROR)
    return std::string("TLS with the bus failed, its certificate not trusted by the CA file or its name not "
                       "matching (") + (last && *last ? last : natsStatus_GetText(s)) + ")";
  return natsStatus_GetText(s);
}

} // namespace

natsConnection *bus_connect(const BusConfig &config, const std::string &name, bool in_background, std::string &why,
                            bool &refused)
{
  refused = false;
  natsConnection *nc = nullptr;
  natsOptions *opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK)
    s = set_connection_options(opts, config, name, in_background);
  if (!set_credentials(opts, config, s, why)) {
    natsOptions_Destroy(opts);
    refused = true;
    return nullptr;
  }
  if (s == NATS_OK)
    s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  if (s == NATS_NOT_YET_CONNECTED && in_background && nc)
    return nc;
  if (s != NATS_OK) {
    refused = s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED || s == NATS_SSL_ERROR;
    why = connect_failure(s);
    if (nc)
      natsConnection_Destroy(nc);
    return nullptr;
  }
  return nc;
}

} // namespace quar_bus
