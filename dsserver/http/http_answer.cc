/*
 * Helpers the HTTP routes share to read a request and write an answer. parseTarget and queryInt
 * read the target and its query, and headerText reads header values. Both sendError forms end in
 * sendText, so each error answer is a plain-text body "word: text" with the same word in the wire
 * error header.
 */
#include "dsserver/http/http_answer.h"

const char kHttpVersionText[] = "dsserver 3";

bool parseTarget(const std::string& target, Target* out) {
  size_t q = target.find('?');
  // With no '?', q is npos and the whole target is taken as the path.
  if (!wire::splitPath(target.substr(0, q), &out->segments)) return false;
  for (const auto& s : out->segments)
    if (s == "." || s == ".." || s.find('\0') != std::string::npos) return false;
  if (q != std::string::npos && !wire::parseQuery(target.substr(q + 1), &out->query)) return false;
  return true;
}

bool queryInt(const wire::Fields& query, const char* key, int64_t fallback, int64_t* out) {
  auto it = query.find(key);
  if (it == query.end()) {
    *out = fallback;
    return true;
  }
  return wire::parseInt64(it->second, out);
}

std::string headerText(const HttpRequest& req, const char* name) {
  std::string raw = req.header(name);
  std::string value;
  // A value that does not decode is kept raw, and either form is cut to kMaxShort bytes.
  if (!wire::decode(raw, &value)) value = raw;
  if (value.size() > wire::kMaxShort) value.resize(wire::kMaxShort);
  return value;
}

void sendText(HttpResponse& res, int code, const std::string& text) {
  res.status = code;
  res.setHeader("Content-Type", "text/plain");
  res.body = text;
}

void sendError(HttpResponse& res, int code, const std::string& word, const std::string& text) {
  res.setHeader(wire::kErrorHeader, word);
  sendText(res, code, word + ": " + text + "\n");
}

void sendError(HttpResponse& res, const StoreStatus& s) {
  struct Answer {
    int code;
    const char* word;
  };
  // kNone and kIo both fall through to 500 io-error; a kLocked status with text "busy" becomes 423
  // with the body "locked: busy".
  Answer a = {500, "io-error"};
  switch (s.error) {
    case StoreError::kNone:
    case StoreError::kIo:
      break;
    case StoreError::kBadRequest:
      a = {400, "bad-request"};
      break;
    case StoreError::kTooLarge:
      a = {413, "too-large"};
      break;
    case StoreError::kUnknownArchive:
      a = {404, "unknown-archive"};
      break;
    case StoreError::kNoDocument:
      a = {404, "no-document"};
      break;
    case StoreError::kNoComponent:
      a = {404, "no-component"};
      break;
    case StoreError::kExists:
      a = {409, "exists"};
      break;
    case StoreError::kMetaDocument:
      a = {409, "meta-document"};
      break;
    case StoreError::kNotMetaDocument:
      a = {409, "not-meta-document"};
      break;
    case StoreError::kOutOfSequence:
      a = {409, "out-of-sequence"};
      break;
    case StoreError::kLocked:
      a = {423, "locked"};
      break;
    case StoreError::kRetention:
      a = {403, "retention"};
      break;
  }
  sendError(res, a.code, a.word, s.text);
}
