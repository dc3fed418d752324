// NATS credentials made by the test: NKey pairs (Ed25519 through OpenSSL's
// libcrypto, in NATS' base32 form with its CRC-16), the operator, account
// and user JWTs signed with them, a creds file, and certificates made with
// the openssl command. Header-only.
#ifndef QUAR_TESTS_BUS_NATS_KEYS_H
#define QUAR_TESTS_BUS_NATS_KEYS_H

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace bustest {

// Builds the credentials with which a test NATS server and its clients recognise each other. Fresh
// Ed25519 pairs are encoded as NKeys; the raw seed signs, while the encoded public key names
// issuer and subject inside each token. Trust runs downwards: the operator key signs itself and
// both accounts, and an account key signs its users. The keys are random for each Operator, so the
// server's settings and the signer of its users must come from the same object. TLS certificates
// are made separately, by running openssl.
inline std::string base32(const std::vector<unsigned char> &in)
{
  static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Old bits may shift out at the top: at most 4 are pending when a byte arrives, so only the low
  // 12 matter.
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : in) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += abc[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Left-over bits are padded with zeros on the right and no '=' is added. The single byte 0xFF
  // gives 31 ('7'), then 111 becomes 11100 = 28 ('4'), so "74".
  if (bits > 0)
    out += abc[(buffer << (5 - bits)) & 31];
  return out;
}

inline std::string base64url(const std::string &in)
{
  // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a terminating NUL, which
  // the extra byte holds and n does not count.
  std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(in.data()),
                                static_cast<int>(in.size()));
  std::string s(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n));
  // JWT parts are base64url without padding; one input byte would otherwise end in "==".
  while (!s.empty() && s.back() == '=')
    s.pop_back();
  for (char &c : s)
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// The key's prefix byte and its CRC-16 (polynomial 0x1021, little-endian).
inline std::string nkey_encode(std::vector<unsigned char> raw)
{
  uint16_t crc = 0;
  for (unsigned char b : raw) {
    // The byte enters at the high end, and each bit shifted out of the top applies the polynomial.
    // For the single byte 0x01, seven shifts reach 0x8000 and the eighth leaves 0x1021, appended
    // as 0x21, 0x10.
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  raw.push_back(static_cast<unsigned char>(crc & 0xff));
  raw.push_back(static_cast<unsigned char>(crc >> 8));
  return base32(raw);
}

struct NKey {
  // The text forms go into tokens and files; signing needs raw_seed, the 32 bytes without prefix
  // or checksum.
  std::string pub, seed;
  std::vector<unsigned char> raw_seed;
};

// kind: 'O' operator, 'A' account, 'U' user.
inline NKey nkey_make(char kind)
{
  // The shift by 3 puts the value in the top five bits, which become the first base32 letter: 14
  // gives 'O', 0 gives 'A', 20 gives 'U'. Any kind other than 'O' or 'A' makes a user key.
  const unsigned char prefix = kind == 'O' ? 14 << 3 : kind == 'A' ? 0 : 20 << 3;
  constexpr unsigned char kSeed = 18 << 3;
  NKey k;
  k.raw_seed.resize(32);
  RAND_bytes(k.raw_seed.data(), 32);
  EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.raw_seed.data(), 32);
  std::vector<unsigned char> pub(32);
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  EVP_PKEY_free(key);
  std::vector<unsigned char> p{prefix};
  p.insert(p.end(), pub.begin(), pub.end());
  k.pub = nkey_encode(p);
  // A seed carries two five-bit letters, 'S' and then the kind, so the kind straddles two bytes.
  // For a user, prefix 160 gives 144 | 5 = 149 and 0; the bits 10010 10100 read "SU".
  std::vector<unsigned char> s{static_cast<unsigned char>(kSeed | (prefix >> 5)),
                               static_cast<unsigned char>((prefix & 31) << 3)};
  s.insert(s.end(), k.raw_seed.begin(), k.raw_seed.end());
  k.seed = nkey_encode(s);
  return k;
}

inline std::string ed25519_sign(const NKey &k, const std::string &text)
{
  EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.raw_seed.data(), 32);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 hashes internally, so the digest stays null and the whole text must go through one
  // EVP_DigestSign call, with no update steps.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &len,
                 reinterpret_cast<const unsigned char *>(text.data()), text.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  sig.resize(len);
  return sig;
}

// A JWT of subject's claims, nats (a JSON object), signed by issuer.
inline std::string nats_jwt(const NKey &issuer, const std::string &subject, const std::string &name,
                            const std::string &nats)
{
  // The values are pasted in unescaped, so name and subject must not contain quotes or
  // backslashes, and nats must already be valid JSON.
  const std::string body = "{\"iat\":" + std::to_string(std::time(nullptr)) + ",\"iss\":\"" + issuer.pub +
                           "\",\"name\":\"" + name + "\",\"sub\":\"" + subject + "\",\"nats\":" + nats + "}";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(body.data()), body.size(), digest);
  // The token's id is the hash of the claims without the id. substr(1) drops the opening brace, so
  // that the id becomes the first member of the same object.
  const std::string claims = "{\"jti\":\"" + base32(std::vector<unsigned char>(digest, digest + sizeof(digest))) +
                             "\"," + body.substr(1);
  const std::string signed_part =
      base64url("{\"typ\":\"JWT\",\"alg\":\"ed25519-nkey\"}") + "." + base64url(claims);
  // The signature covers the encoded header and claims with their dot, not the plain JSON.
  return signed_part + "." + base64url(ed25519_sign(issuer, signed_part));
}

inline std::string owner_only(const std::string &path)
{
  ::chmod(path.c_str(), 0600);
  return path;
}

// An operator with one account (JetStream allowed) and the system account,
// and a user of the account: the server's settings and the user's creds file.
struct Operator {
  // Both accounts are of kind 'A'; only the server's system_account setting tells them apart.
  NKey op = nkey_make('O'), account = nkey_make('A'), system = nkey_make('A');
  std::string server_conf(const quartest::TempDir &dir) const
  {
    const std::string op_jwt = nats_jwt(op, op.pub, "quartest", "{\"type\":\"operator\",\"version\":2}");
    // The object is left open on purpose: the ordinary account adds its JetStream limits before
    // closing it, the system account closes it at once. -1 means unlimited.
    const std::string limits = "\"limits\":{\"subs\":-1,\"data\":-1,\"payload\":-1,\"imports\":-1,\"exports\":-1,"
                               "\"wildcards\":true,\"conn\":-1,\"leaf\":-1";
    const std::string acc_jwt =
        nats_jwt(op, account.pub, "quar", "{" + limits + ",\"mem_storage\":-1,\"disk_storage\":-1,\"streams\":-1,"
                                          "\"consumer\":-1},\"type\":\"account\",\"version\":2}");
    const std::string sys_jwt = nats_jwt(op, system.pub, "SYS", "{" + limits + "},\"type\":\"account\",\"version\":2}");
    // The settings name this file by path, while the account tokens are embedded, so dir must
    // outlive the server's start.
    quartest::write_file(dir.file("operator.jwt"), op_jwt);
    return "operator: \"" + dir.file("operator.jwt") + "\"\nsystem_account: " + system.pub +
           "\nresolver: MEMORY\nresolver_preload: {\n  " + account.pub + ": \"" + acc_jwt + "\"\n  " + system.pub +
           ": \"" + sys_jwt + "\"\n}\n";
  }
  // A user signed by signer (the account, or a key the server does not know).
  static std::string creds_file(const quartest::TempDir &dir, const std::string &name, const NKey &signer)
  {
    // The pair is not returned; its seed survives only in the creds file.
    const NKey user = nkey_make('U');
    // The issuer is the signer's own public key, so a stranger's signature still matches its
    // token, and a refusal comes from the issuer being unknown.
    const std::string jwt = nats_jwt(signer, user.pub, name,
                                     "{\"pub\":{},\"sub\":{},\"subs\":-1,\"data\":-1,\"payload\":-1,"
                                     "\"type\":\"user\",\"version\":2}");
    const std::string path = dir.file(name + ".creds");
    quartest::write_file(path, "-----BEGIN NATS USER JWT-----\n" + jwt + "\n------END NATS USER JWT------\n\n"
                               "-----BEGIN USER NKEY SEED-----\n" + user.seed + "\n------END USER NKEY SEED------\n");
    return owner_only(path);
  }
};

// A user's public key and seed in a file of its own, as quar's --bus-nkey takes.
inline std::string nkey_file(const quartest::TempDir &dir, const std::string &name, const NKey &user)
{
  const std::string path = dir.file(name + ".nk");
  quartest::write_file(path, user.pub + "\n" + user.seed + "\n");
  return owner_only(path);
}

// A CA and a server certificate for 127.0.0.1 signed by it (prefix.ca.pem,
// prefix.cert.pem, prefix.key.pem); false when openssl failed.
inline bool make_certificates(const quartest::TempDir &dir, const std::string &prefix)
{
  const std::string ca = dir.file(prefix + ".ca.pem"), ca_key = dir.file(prefix + ".ca.key");
  const std::string key = dir.file(prefix + ".key.pem"), csr = dir.file(prefix + ".csr"),
                    cert = dir.file(prefix + ".cert.pem"), ext = dir.file(prefix + ".ext");
  // Clients check an IP address against the subjectAltName. It is supplied at the signing step,
  // since the request does not carry it.
  quartest::write_file(ext, "subjectAltName=IP:127.0.0.1\n");
  // The order matters: the last step signs the second's request with the first's certificate and
  // key. -nodes leaves the keys unencrypted, so no passphrase is asked for.
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       ca_key, "-out", ca, "-days", "2", "-subj", "/CN=quartest CA " + prefix},
      {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
       csr, "-subj", "/CN=127.0.0.1"},
      {"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days",
       "2", "-extfile", ext},
  };
  for (const auto &argv : steps) {
    sim_test::ChildProcess p(argv, dir.file(prefix + ".openssl.log"), false);
    // Each step gets 30 seconds, and the first failure ends the run, leaving the files made so far
    // in dir.
    if (!p.wait_exit(30000) || !p.exited_with(0))
      return false;
  }
  return true;
}

} // namespace bustest

#endif // QUAR_TESTS_BUS_NATS_KEYS_H
