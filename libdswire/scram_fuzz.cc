// The server's side of the logon exchange and the users-file key text take
// whatever a peer or a file holds.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "libdswire/scram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\n');
  std::string first = input.substr(0, cut);
  std::string final = cut == std::string::npos ? "" : input.substr(cut + 1);

  scram::Keys keys;
  keys.salt = "0123456789abcdef";
  keys.iterations = 1;  // the derivation itself is not what is fuzzed
  keys.storedKey.assign(32, 's');
  keys.serverKey.assign(32, 'k');
  scram::ScramServer server("secret", "servernonce");
  std::string serverFirst, serverFinal, error;
  if (server.start(
          first,
          [&](const std::string&, scram::Keys* k) {
            *k = keys;
            return true;
          },
          &serverFirst, &error))
    server.finish(final, &serverFinal, &error);

  scram::ScramClient client("user", "pencil", "clientnonce");
  client.verify(input, &error);

  scram::Keys parsed;
  scram::parseKeys(input, &parsed);
  std::string decoded, again;
  if (scram::base64Decode(input, &decoded) &&
      (!scram::base64Decode(scram::base64Encode(decoded), &again) || again != decoded))
    __builtin_trap();  // what decodes must survive a round trip
  return 0;
}
