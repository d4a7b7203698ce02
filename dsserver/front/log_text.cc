/*
 * Builds the pieces of a log line: a UTC timestamp with milliseconds, two sanitizers that replace
 * unprintable bytes and cap a text's length, and a peer's numeric address with its port. Each
 * function works on its own and keeps no state.
 */
#include "dsserver/front/log_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <stdio.h>
#include <time.h>

#include <chrono>

std::string logTime() {
  auto now = std::chrono::system_clock::now();
  time_t secs = std::chrono::system_clock::to_time_t(now);
  // The milliseconds come from the same time point as the whole seconds, so the fraction always
  // belongs to the printed second.
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buffer;
}

std::string printable(const std::string& text, size_t max) {
  std::string out;
  for (unsigned char c : text) {
    // The cap is checked before each further byte, so "..." is added only when bytes remain: with
    // max 3, "abcd" gives "abc..." and "abc" gives "abc".
    if (out.size() >= max) {
      out += "...";
      break;
    }
    out += (c < 0x21 || c >= 0x7f) ? '?' : static_cast<char>(c);
  }
  return out.empty() ? "-" : out;
}

std::string oneLine(const std::string& text, size_t max) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= max) {
      out += "...";
      break;
    }
    // Unlike printable(), the space 0x20 is kept and an empty text stays empty.
    out += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
  }
  return out;
}

std::string peerAddress(const struct sockaddr_storage& peer, int* port) {
  char host[INET6_ADDRSTRLEN] = "?";
  *port = 0;
  if (peer.ss_family == AF_INET6) {
    auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &p->sin6_addr, host, sizeof host);
    *port = ntohs(p->sin6_port);
  } else if (peer.ss_family == AF_INET) {
    auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &p->sin_addr, host, sizeof host);
    *port = ntohs(p->sin_port);
  }
  return host;
}
