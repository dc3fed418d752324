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

} // namespace

natsConnection *bus_connect(const BusConfig &config, const std::string &name, bool in_background, std::string &why,
                            bool &refused)
{
  refused = false;
  natsConnection *nc = nullptr;
  natsOptions *opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  std::vector<const char *> urls;
  for (const std::string &u : config.urls)
    urls.push_back(u.c_str());
  if (s == NATS_OK)
    s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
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
  std::string secret;
  if (s == NATS_OK && !config.token_file.empty()) {
    if (!quar_core::secret_file_read(config.token_file, "the bus token file", 1u << 16, secret, why)) {
      natsOptions_Destroy(opts);
      refused = true;
      return nullptr;
    }
    secret = trimmed(secret);
    s = natsOptions_SetToken(opts, secret.c_str());
    std::fill(secret.begin(), secret.end(), '\0');
  }
  if (s == NATS_OK && !config.creds_file.empty()) {
    // The library reads the file itself, at each connect: checked as any secret first.
    std::string text;
    const bool fit = quar_core::secret_file_read(config.creds_file, "the bus creds file", 1u << 16, text, why);
    std::fill(text.begin(), text.end(), '\0');
    if (!fit) {
      natsOptions_Destroy(opts);
      refused = true;
      return nullptr;
    }
    s = natsOptions_SetUserCredentialsFromFiles(opts, config.creds_file.c_str(), nullptr);
  }
  if (s == NATS_OK && !config.nkey_file.empty()) {
    // The file holds the public key (a line starting with U) and its seed.
    std::string text, pub;
    if (!quar_core::secret_file_read(config.nkey_file, "the bus NKey seed file", 1u << 16, text, why)) {
      natsOptions_Destroy(opts);
      refused = true;
      return nullptr;
    }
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
    std::fill(text.begin(), text.end(), '\0');
    if (pub.empty()) {
      why = "the bus NKey seed file holds no public key (a line starting with U)";
      natsOptions_Destroy(opts);
      refused = true;
      return nullptr;
    }
    s = natsOptions_SetNKeyFromSeed(opts, pub.c_str(), config.nkey_file.c_str());
  }
  if (s == NATS_OK)
    s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  if (s == NATS_NOT_YET_CONNECTED && in_background && nc)
    return nc;
  if (s != NATS_OK) {
    refused = s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED || s == NATS_SSL_ERROR;
    const char *last = nats_GetLastError(nullptr);
    if (s == NATS_CONNECTION_AUTH_FAILED)
      why = "the bus refused the credentials";
    else if (s == NATS_SSL_ERROR)
      why = std::string("TLS with the bus failed, its certificate not trusted by the CA file or its name not "
                        "matching (") + (last && *last ? last : natsStatus_GetText(s)) + ")";
    else
      why = natsStatus_GetText(s);
    if (nc)
      natsConnection_Destroy(nc);
    return nullptr;
  }
  return nc;
}

} // namespace quar_bus
