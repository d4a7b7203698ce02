/*
 * Parses HTTP/1.1 and HTTP/1.0 request heads into HttpRequest and writes response heads, with
 * helpers for header lookup, byte ranges and reason phrases. parseRequestHead splits the head into
 * CRLF lines, rejects control characters, checks the request line and fields, then works out the
 * body framing (Content-Length or chunked), keep-alive and Expect; each refusal reports a status
 * and reason through fail. parseRange reduces one Range header to a part, an unsatisfiable request
 * or the whole body. formatResponseHead writes Content-Length and Connection itself, dropping any
 * copies the handler set.
 */
#include "dsserver/http/http_message.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps 'A'–'Z' onto 'a'–'z' and brings no other character into that range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

bool equalsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// A comma-separated list holds `word` (case-insensitive), as in Connection.
bool listHas(const std::string& list, const char* word) {
  // The `<=` also checks the empty item after a final comma. Items are trimmed of spaces and tabs,
  // and empty ones never match, such as the first item of the ",..." string built by
  // parseRequestHead.
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(at, comma - at);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    if (b != std::string::npos && equalsNoCase(item.substr(b, e - b + 1), word)) return true;
    at = comma + 1;
  }
  return false;
}

// 1 to 18 decimal digits, nothing else.
bool parseDigits(const std::string& s, int64_t* out) {
  // At most 18 digits keeps v below 10^18, so the arithmetic cannot overflow int64_t.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool fail(int code, const char* why, int* status, std::string* reason) {
  *status = code;
  *reason = why;
  // Always false, so that callers can write return fail(...).
  return false;
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
  for (const auto& h : headers)
    if (equalsNoCase(h.first, name.c_str())) return h.second;
  return "";
}

bool HttpRequest::hasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (equalsNoCase(h.first, name.c_str())) return true;
  return false;
}

// Expects every line, the last one included, to end in CRLF, as readHead delivers it.
bool parseRequestHead(const std::string& head, HttpRequest* r, int* status, std::string* reason) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos)
      return fail(400, "a line of the head does not end in CRLF", status, reason);
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  if (lines.empty()) return fail(400, "empty request", status, reason);
  for (const auto& line : lines)
    for (unsigned char c : line)
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return fail(400, "control character in the head", status, reason);

  const std::string& first = lines[0];
  size_t sp1 = first.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
  // Exactly two spaces: "GET / HTTP/1.1" passes, while "GET  / HTTP/1.1" and "GET / HTTP/1.1 x"
  // fail.
  if (sp2 == std::string::npos || first.find(' ', sp2 + 1) != std::string::npos)
    return fail(400, "malformed request line", status, reason);
  r->method = first.substr(0, sp1);
  r->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = first.substr(sp2 + 1);
  if (!isToken(r->method) || r->target.empty() || r->target.find('\t') != std::string::npos)
    return fail(400, "malformed request line", status, reason);
  if (version == "HTTP/1.0")
    r->http10 = true;
  else if (version != "HTTP/1.1")
    return fail(version.compare(0, 5, "HTTP/") == 0 ? 505 : 400,
                "only HTTP/1.1 and HTTP/1.0 are spoken", status, reason);

  r->headers.clear();
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // A line starting with whitespace would continue the previous field (obsolete folding), which
    // is refused.
    if (line.empty() || line[0] == ' ' || line[0] == '\t')
      return fail(400, "folded or empty header line", status, reason);
    size_t colon = line.find(':');
    // The name must be a token, so "Host : x", with a space before the colon, is refused.
    if (colon == std::string::npos || !isToken(line.substr(0, colon)))
      return fail(400, "malformed header field", status, reason);
    std::string value = line.substr(colon + 1);
    size_t b = value.find_first_not_of(" \t");
    size_t e = value.find_last_not_of(" \t");
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    r->headers.emplace_back(line.substr(0, colon), value);
  }

  int lengths = 0, encodings = 0;
  std::string encoding;
  r->contentLength = 0;
  r->chunked = false;
  std::string connection;
  for (const auto& h : r->headers) {
    if (equalsNoCase(h.first, "Content-Length")) {
      // A second Content-Length is refused even if it has the same value.
      if (++lengths > 1) return fail(400, "more than one Content-Length", status, reason);
      if (!parseDigits(h.second, &r->contentLength))
        return fail(400, "malformed Content-Length", status, reason);
    } else if (equalsNoCase(h.first, "Transfer-Encoding")) {
      ++encodings;
      encoding = h.second;
    } else if (equalsNoCase(h.first, "Connection")) {
      // All Connection fields are joined into one list, so a token is found in any of them.
      connection += "," + h.second;
    }
  }
  if (encodings > 0) {
    // Both framings together leave the body length in doubt, so the request is refused.
    if (lengths > 0)
      return fail(400, "Transfer-Encoding together with Content-Length", status, reason);
    if (encodings > 1 || r->http10) return fail(400, "malformed Transfer-Encoding", status, reason);
    // Only the exact value "chunked" is accepted; "gzip, chunked" gets 501.
    if (!equalsNoCase(encoding, "chunked"))
      return fail(501, "only the chunked transfer coding is understood", status, reason);
    r->chunked = true;
  }
  // HTTP/1.0 keeps the connection only with "keep-alive"; HTTP/1.1 keeps it unless "close" is
  // listed.
  r->keepAlive = r->http10 ? listHas(connection, "keep-alive") : !listHas(connection, "close");
  std::string expect = r->header("Expect");
  r->expectContinue = !r->http10 && equalsNoCase(expect, "100-continue");
  // An HTTP/1.0 request with "Expect: 100-continue" also gets 417, since expectContinue stays
  // false for it.
  if (!expect.empty() && !r->expectContinue)
    return fail(417, "only \"Expect: 100-continue\" is understood", status, reason);
  return true;
}

// Replaces the value of the first name that matches case-insensitively, or appends a new field.
void HttpResponse::setHeader(const std::string& name, const std::string& value) {
  for (auto& h : headers)
    if (equalsNoCase(h.first, name.c_str())) {
      h.second = value;
      return;
    }
  headers.emplace_back(name, value);
}

ByteRange parseRange(const std::string& header, int64_t size) {
  ByteRange whole;
  whole.length = size;
  // Anything that is not a single "bytes=" range returns `whole`: a default ByteRange whose length
  // is the full size.
  if (header.compare(0, 6, "bytes=") != 0) return whole;
  std::string spec = header.substr(6);
  size_t b = spec.find_first_not_of(" \t");
  size_t e = spec.find_last_not_of(" \t");
  if (b == std::string::npos) return whole;
  spec = spec.substr(b, e - b + 1);
  size_t dash = spec.find('-');
  if (dash == std::string::npos || spec.find(',') != std::string::npos) return whole;
  std::string from = spec.substr(0, dash), to = spec.substr(dash + 1);
  auto digits = [](const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  // Numbers beyond 18 digits stand for "more than any size".
  auto value = [](const std::string& s) {
    int64_t v = 0;
    // Values over 18 digits become INT64_MAX, so a huge start is at or past any size and is
    // unsatisfiable.
    return parseDigits(s, &v) ? v : INT64_MAX;
  };
  ByteRange r;
  if (from.empty()) {
    if (!digits(to)) return whole;
    int64_t suffix = value(to);
    // Example, size 1000: "bytes=-500" gives first 500 and length 500; "bytes=-5000" gives first 0
    // and length 1000. Suffix 0 or an empty resource is unsatisfiable.
    if (suffix == 0 || size == 0) {
      r.kind = ByteRange::kUnsatisfiable;
      return r;
    }
    r.kind = ByteRange::kPart;
    r.length = std::min(suffix, size);
    r.first = size - r.length;
    return r;
  }
  if (!digits(from) || (!to.empty() && !digits(to))) return whole;
  int64_t first = value(from);
  // An open end such as "bytes=100-" runs to the last byte.
  int64_t last = to.empty() ? INT64_MAX : value(to);
  if (last < first) return whole;
  if (first >= size) {
    r.kind = ByteRange::kUnsatisfiable;
    return r;
  }
  r.kind = ByteRange::kPart;
  r.first = first;
  // Example: size 1000 and "bytes=900-1999" give length 999 - 900 + 1 = 100.
  r.length = std::min(last, size - 1) - first + 1;
  return r;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 206:
      return "Partial Content";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 423:
      return "Locked";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // Any status not listed gets the generic phrase "Status".
      return "Status";
  }
}

// Content-Length is always the `contentLength` argument, even for HEAD, and "Connection: close"
// appears only when `closing`. Example: status 404 with no headers, length 0 and closing gives
// "HTTP/1.1 404 Not Found", "Content-Length: 0", "Connection: close" and an empty line.
std::string formatResponseHead(const HttpResponse& response, int64_t contentLength, bool closing) {
  std::string out =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
  for (const auto& h : response.headers)
    if (!equalsNoCase(h.first, "Content-Length") && !equalsNoCase(h.first, "Connection"))
      out += h.first + ": " + h.second + "\r\n";
  out += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  if (closing) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}
