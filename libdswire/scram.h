// SCRAM-SHA-256 (RFC 5802 with RFC 7677) without channel binding: the
// client proves that it knows the password and checks the server's proof;
// the server keeps only the salted keys, never the password.
//
//   client                               server
//   ScramClient c(user, password)
//   c.first()          ---------------->  ScramServer::start(first, lookup)
//   c.finalMessage(serverFirst) <--------------  serverFirst
//   clientFinal        ---------------->  ScramServer::finish(clientFinal)
//   c.verify(serverFinal) <-------------  serverFinal ("v=...")
#ifndef STOWAGE_LIBDSWIRE_SCRAM_H_
#define STOWAGE_LIBDSWIRE_SCRAM_H_

#include <functional>
#include <string>

namespace scram {

// What the server stores for one user (all byte strings raw, not base64).
struct Keys {
  std::string salt;
  int iterations = 0;
  std::string storedKey;  // H(HMAC(SaltedPassword, "Client Key"))
  std::string serverKey;  // HMAC(SaltedPassword, "Server Key")
};

constexpr int kDefaultIterations = 4096;
// A client refuses fewer (a downgrade) and more (a server making it work
// for nothing).
constexpr int kMinIterations = 4096;
constexpr int kMaxIterations = 10000000;

// Derives the stored keys from a password. False when libcrypto fails.
bool deriveKeys(const std::string& password, const std::string& salt, int iterations, Keys* keys);
// A fresh random salt of 16 bytes and deriveKeys with it.
bool newKeys(const std::string& password, int iterations, Keys* keys);

// "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>" (base64).
std::string formatKeys(const Keys& keys);
bool parseKeys(const std::string& text, Keys* keys);

std::string base64Encode(const std::string& data);
// False on characters outside the alphabet or a bad length.
bool base64Decode(const std::string& text, std::string* data);
// `bytes` random bytes as printable nonce characters (base64).
std::string randomNonce(int bytes = 18);
// Compares in constant time for equal lengths.
bool equalSecret(const std::string& a, const std::string& b);

class ScramClient {
 public:
  // `nonce` empty: a random one.
  ScramClient(std::string user, std::string password, std::string nonce = "");
  // "n,,n=<user>,r=<nonce>".
  std::string first() const;
  // The client-final message for the server-first message; false with
  // *error when the server's message is malformed or unacceptable.
  bool finalMessage(const std::string& serverFirst, std::string* clientFinal, std::string* error);
  // Checks the server's signature ("v=..."); false with *error otherwise.
  bool verify(const std::string& serverFinal, std::string* error) const;

 private:
  std::string user_, password_, nonce_;
  std::string clientFirstBare_, authMessage_, serverSignature_;
};

class ScramServer {
 public:
  // Keys of a user; false for an unknown user.
  using Lookup = std::function<bool(const std::string& user, Keys* keys)>;
  // `mockSecret` makes the answer for an unknown user look like one for a
  // known user (a salt derived from the name), so that the exchange does not
  // tell which users exist. `nonce` empty: a random one.
  ScramServer(std::string mockSecret, std::string nonce = "");
  // The server-first message; false with *error for a malformed message.
  bool start(const std::string& clientFirst, const Lookup& lookup, std::string* serverFirst,
             std::string* error);
  // The server-final message when the proof holds; false with *error
  // otherwise ("wrong user or password" for a failed proof).
  bool finish(const std::string& clientFinal, std::string* serverFinal, std::string* error);
  const std::string& user() const { return user_; }

 private:
  std::string mockSecret_, nonce_;
  std::string user_, clientFirstBare_, serverFirst_, combinedNonce_;
  Keys keys_;
  bool known_ = false;
  bool started_ = false;
};

}  // namespace scram

#endif  // STOWAGE_LIBDSWIRE_SCRAM_H_
