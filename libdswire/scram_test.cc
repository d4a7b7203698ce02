/*
 * Runs client and server through the RFC 7677 example and against each other, then checks the
 * refusals: malformed or unacceptable messages on either side, a replayed final message, wrong
 * passwords and unknown users, the key text and base64. Fixed nonces make every message comparable
 * byte for byte with the RFC's text.
 */
#include "libdswire/scram.h"

#include <gtest/gtest.h>

namespace {

// RFC 7677, section 3.
const char kUser[] = "user";
const char kPassword[] = "pencil";
// Both nonces are passed to the constructors in place of random ones so that the exchange is
// deterministic.
const char kClientNonce[] = "rOprNGfwEbeRWgbNEkqO";
const char kServerNonce[] = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
const char kSalt[] = "W22ZaJ0SNY7soEsUEjb6gQ==";
const char kClientFirst[] = "n,,n=user,r=rOprNGfwEbeRWgbNEkqO";
const char kServerFirst[] =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
const char kClientFinal[] =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
const char kServerFinal[] = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// Derives the server's keys from the RFC password and salt with 4096 iterations, the count that
// kServerFirst carries.
scram::Keys vectorKeys() {
  std::string salt;
  EXPECT_TRUE(scram::base64Decode(kSalt, &salt));
  scram::Keys keys;
  EXPECT_TRUE(scram::deriveKeys(kPassword, salt, 4096, &keys));
  return keys;
}

// Knows only kUser; the keys are captured by value, so the lookup outlives the argument.
scram::ScramServer::Lookup lookupOf(const scram::Keys& keys) {
  return [keys](const std::string& user, scram::Keys* out) {
    if (user != kUser) return false;
    *out = keys;
    return true;
  };
}

// Each message is compared with the RFC text, so a difference in either side's AuthMessage layout
// shows up as a mismatch.
TEST(Scram, ClientAndServerReproduceTheRfc7677Exchange) {
  scram::ScramClient client(kUser, kPassword, kClientNonce);
  EXPECT_EQ(client.first(), kClientFirst);

  scram::ScramServer server("mock", kServerNonce);
  std::string serverFirst, error;
  ASSERT_TRUE(server.start(client.first(), lookupOf(vectorKeys()), &serverFirst, &error)) << error;
  EXPECT_EQ(serverFirst, kServerFirst);

  std::string clientFinal;
  ASSERT_TRUE(client.finalMessage(serverFirst, &clientFinal, &error)) << error;
  EXPECT_EQ(clientFinal, kClientFinal);

  std::string serverFinal;
  ASSERT_TRUE(server.finish(clientFinal, &serverFinal, &error)) << error;
  EXPECT_EQ(serverFinal, kServerFinal);
  EXPECT_TRUE(client.verify(serverFinal, &error)) << error;
  EXPECT_EQ(server.user(), kUser);
}

TEST(Scram, WrongPasswordAndUnknownUserFailAlikeAtTheProof) {
  // A known user with the wrong password and an unknown user both get through start and
  // finalMessage and fail only in finish, with the same error text.
  for (const char* user : {kUser, "nobody"}) {
    SCOPED_TRACE(user);
    scram::ScramClient client(user, "not-pencil");
    scram::ScramServer server("mock");
    std::string serverFirst, clientFinal, serverFinal, error;
    ASSERT_TRUE(server.start(client.first(), lookupOf(vectorKeys()), &serverFirst, &error));
    ASSERT_TRUE(client.finalMessage(serverFirst, &clientFinal, &error));
    EXPECT_FALSE(server.finish(clientFinal, &serverFinal, &error));
    EXPECT_EQ(error, "wrong user or password");
  }
  // The unknown user's salt is stable, so repeated tries reveal nothing.
  std::string a, b, error;
  scram::ScramServer s1("mock"), s2("mock");
  s1.start("n,,n=nobody,r=abc", lookupOf(vectorKeys()), &a, &error);
  s2.start("n,,n=nobody,r=abc", lookupOf(vectorKeys()), &b, &error);
  // Compared from ",s=" on, because the server nonces are random while salt and iteration count
  // must match.
  EXPECT_EQ(a.substr(a.find(",s=")), b.substr(b.find(",s=")));
}

// A wrong signature and an "e=" answer are both refused, and the server's text appears in the
// error.
TEST(Scram, ClientRejectsAServerWithoutTheKeys) {
  scram::ScramClient client(kUser, kPassword, kClientNonce);
  std::string clientFinal, error;
  ASSERT_TRUE(client.finalMessage(kServerFirst, &clientFinal, &error));
  EXPECT_FALSE(client.verify("v=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", &error));
  EXPECT_FALSE(client.verify("e=other-error", &error));
  EXPECT_NE(error.find("other-error"), std::string::npos);
}

TEST(Scram, ClientRefusesUnacceptableServerFirstMessages) {
  // Empty text, a foreign nonce, our nonce with no server part, an undecodable salt, iteration
  // counts outside the range, a missing count and a server error.
  const char* cases[] = {
      "",
      "r=someone-elses-nonce,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
      "r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",  // no part
      "r=rOprNGfwEbeRWgbNEkqOx,s=***,i=4096",
      "r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=1",
      "r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=999999999",
      "r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==",
      "e=unknown-user",
  };
  for (const char* serverFirst : cases) {
    SCOPED_TRACE(serverFirst);
    scram::ScramClient client(kUser, kPassword, kClientNonce);
    std::string clientFinal, error;
    EXPECT_FALSE(client.finalMessage(serverFirst, &clientFinal, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(Scram, ServerRefusesMalformedOrReplayedMessages) {
  // An unknown GS2 flag, an authorisation id, a missing nonce, a bad escape, a comma that splits
  // the nonce and an extension attribute.
  const char* firsts[] = {"",
                          "p=x,,n=user,r=abc",
                          "n,a=admin,n=user,r=abc",
                          "n,,n=user",
                          "n,,n=us=er,r=abc",
                          "n,,n=user,r=a,b",
                          "n,,m=ext,n=user,r=abc"};
  for (const char* first : firsts) {
    SCOPED_TRACE(first);
    scram::ScramServer server("mock");
    std::string serverFirst, error;
    EXPECT_FALSE(server.start(first, lookupOf(vectorKeys()), &serverFirst, &error));
  }
  scram::ScramServer server("mock", kServerNonce);
  std::string serverFirst, serverFinal, error;
  ASSERT_TRUE(server.start(kClientFirst, lookupOf(vectorKeys()), &serverFirst, &error));
  // Another nonce, then the right message: the exchange is spent by the
  // first attempt.
  EXPECT_FALSE(server.finish("c=biws,r=other,p=AAAA", &serverFinal, &error));
  // Fails with "logon not started", because the first finish ended the exchange.
  EXPECT_FALSE(server.finish(kClientFinal, &serverFinal, &error));
}

TEST(Scram, KeysRoundTripThroughTheirText) {
  scram::Keys keys = vectorKeys();
  scram::Keys back;
  ASSERT_TRUE(scram::parseKeys(scram::formatKeys(keys), &back));
  EXPECT_EQ(back.salt, keys.salt);
  EXPECT_EQ(back.iterations, 4096);
  EXPECT_EQ(back.storedKey, keys.storedKey);
  EXPECT_EQ(back.serverKey, keys.serverKey);
  // Empty text, the prefix alone, non-numeric iterations, another hash name and keys of one byte
  // instead of 32.
  for (const char* bad : {"", "SCRAM-SHA-256$", "SCRAM-SHA-256$x:AA==$AA==:AA==",
                          "SCRAM-SHA-1$4096:AA==$AA==:AA==", "SCRAM-SHA-256$4096:AA==$AA==:AA=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(scram::parseKeys(bad, &back));
  }
}

TEST(Scram, Base64) {
  // Inputs of 0 to 4 bytes cover no padding, one '=' and two.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(scram::base64Encode(plain), encoded);
    std::string back;
    ASSERT_TRUE(scram::base64Decode(encoded, &back));
    EXPECT_EQ(back, plain);
  }
  std::string out;
  // Wrong length, '=' too early, data after '=', a character outside the alphabet and a leading
  // '='.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zm9"})
    EXPECT_FALSE(scram::base64Decode(bad, &out)) << bad;
}

}  // namespace
