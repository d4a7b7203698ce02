/*
 * Implements the SCRAM-SHA-256 logon for both sides, plus the key derivation, key text and base64
 * helpers that both sides use. ScramClient builds its bare first message at construction.
 * finalMessage turns the server's first message into a proof and keeps the expected server
 * signature, so verify works only after a successful finalMessage. ScramServer needs start and
 * then finish on the same object: start keeps the bare client message, its own first message and
 * the combined nonce, and finish rebuilds the same AuthMessage from them to check the proof. Every
 * derived key is 32 bytes, the length parseKeys demands.
 */
#include "libdswire/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <vector>

namespace scram {

namespace {

// The base64 alphabet; base64Decode takes a character's value from its position in this string.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// SHA-256 output size, which is also the length of the salted password, ClientKey, StoredKey,
// ServerKey and a valid proof.
constexpr size_t kKeySize = 32;
// Upper bound for any nonce taken from the other side, whether the client's nonce on the server or
// the combined nonce on the client.
constexpr size_t kMaxNonce = 256;

// HMAC-SHA-256 of data under key, or an empty string when libcrypto fails, which callers notice by
// the length (deriveKeys checks that ServerKey has 32 bytes).
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length))
    return std::string();
  return std::string(reinterpret_cast<char*>(out), length);
}

std::string sha256(const std::string& data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// PBKDF2-HMAC-SHA-256 of the password over the salt gives the 32-byte SaltedPassword, and the
// stack copy is wiped once it has been copied out.
bool saltedPassword(const std::string& password, const std::string& salt, int iterations,
                    std::string* out) {
  unsigned char key[kKeySize];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof key,
                        key) != 1)
    return false;
  out->assign(reinterpret_cast<char*>(key), sizeof key);
  OPENSSL_cleanse(key, sizeof key);
  return true;
}

// The result has a's length, and bytes of a beyond the end of b stay unchanged; every caller
// passes two 32-byte values.
std::string xorBytes(const std::string& a, const std::string& b) {
  std::string out(a);
  for (size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] ^= b[i];
  return out;
}

// Splits "a=x,b=y" into its attributes; false when an attribute is not of
// the form "<letter>=...".
bool attributes(const std::string& text, std::vector<std::pair<char, std::string>>* out) {
  out->clear();
  size_t start = 0;
  // The loop takes one more part after the last comma, so empty text or a trailing comma yields an
  // empty part and fails; "a=x,b=y" gives ('a',"x") then ('b',"y"), while "r=a,b" fails on the
  // one-character part "b".
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string part = text.substr(start, comma - start);
    if (part.size() < 2 || part[1] != '=' ||
        !((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z')))
      return false;
    out->emplace_back(part[0], part.substr(2));
    start = comma + 1;
  }
  return true;
}

// A nonce: printable ASCII without ','.
bool validNonce(const std::string& nonce) {
  // ',' is excluded because it would split the attribute list, and the range 0x21 to 0x7e leaves
  // out space and control bytes.
  if (nonce.empty() || nonce.size() > kMaxNonce) return false;
  for (char c : nonce)
    if (c < 0x21 || c > 0x7e || c == ',') return false;
  return true;
}

// "=2C" and "=3D" stand for ',' and '=' in a user name.
std::string escapeName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == ',')
      out += "=2C";
    else if (c == '=')
      out += "=3D";
    else
      out += c;
  }
  return out;
}

// Inverse of escapeName: any '=' that does not start "=2C" or "=3D" fails, so "us=er" is refused,
// and so is an empty name; i += 2 together with the loop's increment steps over the three-byte
// escape.
bool unescapeName(const std::string& text, std::string* name) {
  name->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      *name += text[i];
      continue;
    }
    if (text.compare(i, 3, "=2C") == 0)
      *name += ',';
    else if (text.compare(i, 3, "=3D") == 0)
      *name += '=';
    else
      return false;
    i += 2;
  }
  return !name->empty();
}

// Only digits, at most nine of them, so atoi gives at most 999999999, which fits an int; empty
// text, a sign or blanks fail, and range checks are left to callers.
bool parseIterations(const std::string& text, int* out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *out = atoi(text.c_str());
  return true;
}

}  // namespace

bool deriveKeys(const std::string& password, const std::string& salt, int iterations, Keys* keys) {
  std::string salted;
  // An iteration count below 1 is refused before PBKDF2 runs.
  if (iterations < 1 || !saltedPassword(password, salt, iterations, &salted)) return false;
  std::string clientKey = hmac(salted, "Client Key");
  keys->salt = salt;
  keys->iterations = iterations;
  keys->storedKey = sha256(clientKey);
  keys->serverKey = hmac(salted, "Server Key");
  // The salted password and ClientKey are wiped; only StoredKey and ServerKey are kept, and the
  // password cannot be recovered from them.
  OPENSSL_cleanse(salted.data(), salted.size());
  OPENSSL_cleanse(clientKey.data(), clientKey.size());
  // hmac returns an empty string on failure, so a 32-byte ServerKey shows that the whole
  // derivation went through.
  return keys->serverKey.size() == kKeySize;
}

bool newKeys(const std::string& password, int iterations, Keys* keys) {
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return false;
  return deriveKeys(password, std::string(reinterpret_cast<char*>(salt), sizeof salt), iterations,
                    keys);
}

// With 4096 iterations and a 16-byte salt, the text starts "SCRAM-SHA-256$4096:" followed by 24
// salt characters ending in "==", because 16 bytes make five full groups and one leftover byte.
std::string formatKeys(const Keys& keys) {
  return "SCRAM-SHA-256$" + std::to_string(keys.iterations) + ":" + base64Encode(keys.salt) + "$" +
         base64Encode(keys.storedKey) + ":" + base64Encode(keys.serverKey);
}

bool parseKeys(const std::string& text, Keys* keys) {
  const std::string prefix = "SCRAM-SHA-256$";
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  std::string rest = text.substr(prefix.size());
  // colon1 is the first ':', dollar is the first '$' and must come after it, and colon2 is the
  // first ':' after dollar; everything after colon2 is ServerKey.
  size_t colon1 = rest.find(':');
  size_t dollar = rest.find('$');
  if (colon1 == std::string::npos || dollar == std::string::npos || dollar < colon1) return false;
  size_t colon2 = rest.find(':', dollar);
  if (colon2 == std::string::npos) return false;
  Keys k;
  // *keys is written only when every part parses; both keys must be 32 bytes and the salt must be
  // non-empty, so "4096:AA==$AA==:AA==" with its one-byte keys fails.
  if (!parseIterations(rest.substr(0, colon1), &k.iterations) || k.iterations < 1 ||
      !base64Decode(rest.substr(colon1 + 1, dollar - colon1 - 1), &k.salt) ||
      !base64Decode(rest.substr(dollar + 1, colon2 - dollar - 1), &k.storedKey) ||
      !base64Decode(rest.substr(colon2 + 1), &k.serverKey) || k.salt.empty() ||
      k.storedKey.size() != kKeySize || k.serverKey.size() != kKeySize)
    return false;
  *keys = k;
  return true;
}

// Three bytes become four characters, and a trailing one or two bytes get "==" or "=". Example "f"
// (0x66): 0x66>>2 = 25 gives 'Z' and (0x66&3)<<4 = 32 gives 'g', so the result is "Zg==".
std::string base64Encode(const std::string& data) {
  std::string out;
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t left = data.size() - i;
  if (left == 1) {
    unsigned v = p[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (left == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool base64Decode(const std::string& text, std::string* data) {
  // Each group of four packs four 6-bit values into 24 bits and yields three bytes, less one for
  // each '='. Example "Zg==": 25 and 32 give v>>16 = 102, the single byte 'f'.
  if (text.size() % 4 != 0) return false;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      unsigned d = 0;
      if (c == '=') {
        // Padding only in the last group, only at its end.
        if (i + 4 != text.size() || j < 2) return false;
        ++pad;
      } else {
        // A character after a '=' fails, as in "Zg=a".
        if (pad) return false;
        const char* at = nullptr;
        for (const char* a = kAlphabet; *a; ++a)
          if (*a == c) at = a;
        if (!at) return false;
        d = static_cast<unsigned>(at - kAlphabet);
      }
      v = (v << 6) | d;
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  *data = out;
  return true;
}

// Aborts instead of returning a predictable nonce; the default 18 bytes encode to 24 characters
// without padding.
std::string randomNonce(int bytes) {
  std::vector<unsigned char> raw(static_cast<size_t>(bytes));
  if (RAND_bytes(raw.data(), bytes) != 1) abort();  // no safe nonce: stop
  return base64Encode(std::string(raw.begin(), raw.end()));
}

bool equalSecret(const std::string& a, const std::string& b) {
  // Different lengths return false at once; for equal lengths CRYPTO_memcmp takes the same time
  // wherever the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- client ----------------------------------------------------------------

ScramClient::ScramClient(std::string user, std::string password, std::string nonce)
    : user_(std::move(user)),
      password_(std::move(password)),
      nonce_(nonce.empty() ? randomNonce() : std::move(nonce)) {
  // The bare message is kept for the AuthMessage; escaping stops a ',' or '=' in the user name
  // from breaking the attribute list.
  clientFirstBare_ = "n=" + escapeName(user_) + ",r=" + nonce_;
}

// The GS2 header "n,," asks for no channel binding and gives no authorisation id.
std::string ScramClient::first() const { return "n,," + clientFirstBare_; }

bool ScramClient::finalMessage(const std::string& serverFirst, std::string* clientFinal,
                               std::string* error) {
  std::vector<std::pair<char, std::string>> attrs;
  // r, s and i must come first and in that order, and any attributes after them are ignored.
  if (!attributes(serverFirst, &attrs) || attrs.size() < 3 || attrs[0].first != 'r' ||
      attrs[1].first != 's' || attrs[2].first != 'i') {
    // An answer such as "e=unknown-user" parses but has fewer than three attributes, so the
    // server's own text is reported.
    if (!attrs.empty() && attrs[0].first == 'e')
      *error = "the server refused the logon: " + attrs[0].second;
    else
      *error = "malformed logon answer from the server";
    return false;
  }
  const std::string& combined = attrs[0].second;
  // The combined nonce must start with ours and add at least one character, so an answer that
  // carries only our nonce back is refused.
  if (!validNonce(combined) || combined.size() <= nonce_.size() ||
      combined.compare(0, nonce_.size(), nonce_) != 0) {
    *error = "the server's logon answer does not continue our nonce";
    return false;
  }
  std::string salt;
  int iterations = 0;
  if (!base64Decode(attrs[1].second, &salt) || salt.empty() ||
      !parseIterations(attrs[2].second, &iterations)) {
    *error = "malformed salt or iteration count in the server's logon answer";
    return false;
  }
  // Accepted counts are 4096 to 10000000, so "i=1" and "i=999999999" are refused here.
  if (iterations < kMinIterations || iterations > kMaxIterations) {
    *error = "the server asks for " + std::to_string(iterations) + " iterations; accepted are " +
             std::to_string(kMinIterations) + " to " + std::to_string(kMaxIterations);
    return false;
  }
  std::string salted;
  if (!saltedPassword(password_, salt, iterations, &salted)) {
    *error = "key derivation failed";
    return false;
  }
  // The client-final message without its proof is part of the AuthMessage; the server rebuilds the
  // AuthMessage from the bytes it receives, so this string must be exactly what is sent.
  std::string withoutProof = "c=biws,r=" + combined;
  // Signed by both sides; serverFirst is used exactly as received, since the server uses its own
  // stored copy of the same text.
  authMessage_ = clientFirstBare_ + "," + serverFirst + "," + withoutProof;
  std::string clientKey = hmac(salted, "Client Key");
  std::string storedKey = sha256(clientKey);
  std::string signature = hmac(storedKey, authMessage_);
  // ClientProof = ClientKey XOR HMAC(StoredKey, AuthMessage); the server recovers ClientKey by the
  // same XOR and compares its hash with StoredKey.
  std::string proof = xorBytes(clientKey, signature);
  // The expected server signature is computed now, so verify needs neither password nor salt; it
  // stays empty until this point, which makes an earlier verify fail.
  serverSignature_ = hmac(hmac(salted, "Server Key"), authMessage_);
  OPENSSL_cleanse(salted.data(), salted.size());
  OPENSSL_cleanse(clientKey.data(), clientKey.size());
  *clientFinal = withoutProof + ",p=" + base64Encode(proof);
  return true;
}

bool ScramClient::verify(const std::string& serverFinal, std::string* error) const {
  std::vector<std::pair<char, std::string>> attrs;
  if (!attributes(serverFinal, &attrs) || attrs.empty()) {
    *error = "malformed final logon answer from the server";
    return false;
  }
  if (attrs[0].first == 'e') {
    *error = "the server refused the logon: " + attrs[0].second;
    return false;
  }
  std::string signature;
  // 'v' must be the first attribute, and the decoded signature is compared in constant time with
  // the one computed in finalMessage.
  if (attrs[0].first != 'v' || !base64Decode(attrs[0].second, &signature) ||
      serverSignature_.empty() || !equalSecret(signature, serverSignature_)) {
    *error = "the server could not prove that it knows the user's keys";
    return false;
  }
  return true;
}

// ---- server ----------------------------------------------------------------

ScramServer::ScramServer(std::string mockSecret, std::string nonce)
    : mockSecret_(std::move(mockSecret)),
      nonce_(nonce.empty() ? randomNonce() : std::move(nonce)) {}

bool ScramServer::start(const std::string& clientFirst, const Lookup& lookup,
                        std::string* serverFirst, std::string* error) {
  // A second start is refused until finish has cleared started_.
  if (started_) {
    *error = "logon already started";
    return false;
  }
  // GS2 header: no channel binding ("n" or "y") and no authorisation id.
  size_t bare = std::string::npos;
  // Only "n,," and "y,," are accepted; a channel-binding name or an authorisation id such as
  // "n,a=admin," leaves bare at npos.
  if (clientFirst.compare(0, 3, "n,,") == 0 || clientFirst.compare(0, 3, "y,,") == 0) bare = 3;
  std::vector<std::pair<char, std::string>> attrs;
  if (bare == std::string::npos) {
    *error = "unsupported logon header (channel binding or authorisation id)";
    return false;
  }
  clientFirstBare_ = clientFirst.substr(bare);
  // Exactly two attributes, n and then r, so an extension such as "m=ext" in front is refused.
  if (!attributes(clientFirstBare_, &attrs) || attrs.size() != 2 || attrs[0].first != 'n' ||
      attrs[1].first != 'r' || !unescapeName(attrs[0].second, &user_) ||
      !validNonce(attrs[1].second)) {
    *error = "malformed logon message";
    return false;
  }
  known_ = lookup(user_, &keys_);
  if (!known_) {
    // The same shape of answer as for a known user.
    keys_ = Keys();
    // The salt is derived from the name under mockSecret, so with the same mockSecret a name
    // always gets the same salt; storedKey stays empty and known_ false, so finish fails at the
    // proof with the same error as a wrong password.
    keys_.salt = hmac(mockSecret_, "salt:" + user_).substr(0, 16);
    keys_.iterations = kDefaultIterations;
  }
  // The client's nonce followed by ours; finish requires exactly this value back.
  combinedNonce_ = attrs[1].second + nonce_;
  // Kept verbatim, because finish builds the AuthMessage from this text.
  serverFirst_ = "r=" + combinedNonce_ + ",s=" + base64Encode(keys_.salt) +
                 ",i=" + std::to_string(keys_.iterations);
  *serverFirst = serverFirst_;
  started_ = true;
  return true;
}

bool ScramServer::finish(const std::string& clientFinal, std::string* serverFinal,
                         std::string* error) {
  if (!started_) {
    *error = "logon not started";
    return false;
  }
  // Cleared before any check, so a malformed or failed attempt also ends the exchange, and a retry
  // needs a new start.
  started_ = false;  // one attempt per exchange
  // The proof is the last attribute, and its base64 contains no ',', so the text before ",p=" is
  // the client-final message without proof.
  size_t at = clientFinal.rfind(",p=");
  std::vector<std::pair<char, std::string>> attrs;
  std::string proof;
  if (at == std::string::npos || !attributes(clientFinal.substr(0, at), &attrs) ||
      attrs.size() != 2 || attrs[0].first != 'c' || attrs[1].first != 'r' ||
      !base64Decode(clientFinal.substr(at + 3), &proof)) {
    *error = "malformed logon message";
    return false;
  }
  if (attrs[0].second != "biws" && attrs[0].second != "eSws") {
    *error = "unsupported channel binding";
    return false;
  }
  if (attrs[1].second != combinedNonce_) {
    *error = "the logon message does not carry the exchange's nonce";
    return false;
  }
  // The same layout the client uses for authMessage_.
  std::string authMessage = clientFirstBare_ + "," + serverFirst_ + "," + clientFinal.substr(0, at);
  bool ok = false;
  // An unknown user or a proof that is not 32 bytes leaves ok false without any hashing.
  if (known_ && proof.size() == kKeySize) {
    std::string clientKey = xorBytes(proof, hmac(keys_.storedKey, authMessage));
    ok = equalSecret(sha256(clientKey), keys_.storedKey);
  }
  if (!ok) {
    *error = "wrong user or password";
    return false;
  }
  *serverFinal = "v=" + base64Encode(hmac(keys_.serverKey, authMessage));
  return true;
}

}  // namespace scram
