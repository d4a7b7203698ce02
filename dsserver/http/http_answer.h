// Pieces shared by dsserver's HTTP routes: the parts of a request target,
// header texts, and answers in the service's error form.
#ifndef STOWAGE_DSSERVER_HTTP_ANSWER_H_
#define STOWAGE_DSSERVER_HTTP_ANSWER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "dsserver/http/http_message.h"
#include "dsserver/store/store.h"
#include "libdswire/wire.h"

// The version text both services answer a ping with.
extern const char kHttpVersionText[];

// A request target: its path segments (decoded) and its query.
struct Target {
  std::vector<std::string> segments;
  wire::Fields query;
};
// False for a malformed target, or one with "." or ".." segments or NUL
// bytes.
bool parseTarget(const std::string& target, Target* out);
// A number from the query, `fallback` when the key is absent; false when
// it is no number.
bool queryInt(const wire::Fields& query, const char* key, int64_t fallback, int64_t* out);
// A header's text, decoded and cut to the length of a short attribute.
std::string headerText(const HttpRequest& req, const char* name);

void sendText(HttpResponse& res, int code, const std::string& text);
// "<word>: <text>" with the word in the error header too.
void sendError(HttpResponse& res, int code, const std::string& word, const std::string& text);
// A refusal of the store, with its HTTP status and word.
void sendError(HttpResponse& res, const StoreStatus& s);

#endif  // STOWAGE_DSSERVER_HTTP_ANSWER_H_
