/*
 * Turns socket and text addresses into HostAddr and Network values and decides which senders
 * SenderCheck accepts. setServer stores the server's addresses, the host's own addresses and the
 * trusted networks, and works out once whether the server runs on this host. allows then accepts a
 * sender that equals a server address, a loopback or own address when the server is local, or an
 * address inside a trusted network.
 */
#include "libdt/sender.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

namespace {

int lengthOf(const HostAddr& a) { return a.family == AF_INET ? 4 : 16; }

}  // namespace

HostAddr hostAddrOf(const struct sockaddr* sa) {
  HostAddr h;
  if (!sa) return h;
  if (sa->sa_family == AF_INET) {
    h.family = AF_INET;
    memcpy(h.bytes, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    // An IPv4-mapped address is taken as the IPv4 address in its last 4 bytes, so it compares
    // equal to the plain form.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      h.family = AF_INET;
      memcpy(h.bytes, a.s6_addr + 12, 4);
    } else {
      h.family = AF_INET6;
      memcpy(h.bytes, a.s6_addr, 16);
    }
  }
  return h;
}

bool parseNetwork(const std::string& text, Network* out) {
  std::string addr = text;
  int prefix = -1;
  size_t slash = text.find('/');
  if (slash != std::string::npos) {
    std::string bits = text.substr(slash + 1);
    // The prefix must be one to three digits; its range is checked against the family's width
    // below.
    if (bits.empty() || bits.size() > 3 ||
        bits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    prefix = atoi(bits.c_str());
    addr = text.substr(0, slash);
  }
  Network n;
  if (inet_pton(AF_INET, addr.c_str(), n.base.bytes) == 1) {
    n.base.family = AF_INET;
  } else if (inet_pton(AF_INET6, addr.c_str(), n.base.bytes) == 1) {
    n.base.family = AF_INET6;
    // An IPv4-mapped network is an IPv4 network.
    if (IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(n.base.bytes))) {
      if (prefix >= 0 && prefix < 96) return false;
      memmove(n.base.bytes, n.base.bytes + 12, 4);
      memset(n.base.bytes + 4, 0, 12);
      n.base.family = AF_INET;
      if (prefix >= 0) prefix -= 96;
    }
  } else {
    return false;
  }
  int bits = lengthOf(n.base) * 8;
  if (prefix < 0) prefix = bits;
  if (prefix > bits) return false;
  n.prefix = prefix;
  *out = n;
  return true;
}

bool parseNetworks(const std::string& text, std::vector<Network>* out, std::string* bad) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of(", \t", at);
    if (end == std::string::npos) end = text.size();
    // Runs of commas, spaces or tabs leave empty items, which are skipped. On a bad item, networks
    // parsed before it stay in `out`.
    if (end > at) {
      Network n;
      std::string item = text.substr(at, end - at);
      if (!parseNetwork(item, &n)) {
        if (bad) *bad = item;
        return false;
      }
      out->push_back(n);
    }
    at = end + 1;
  }
  return true;
}

bool inNetwork(const HostAddr& a, const Network& net) {
  if (a.family < 0 || a.family != net.base.family) return false;
  // Host bits of the base are never compared. For /20: full=2, rest=4 and mask 0xF0, so two bytes
  // and the top four bits of the third are compared; /0 matches any address of the family.
  int full = net.prefix / 8, rest = net.prefix % 8;
  if (memcmp(a.bytes, net.base.bytes, static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a.bytes[full] & mask) == (net.base.bytes[full] & mask);
}

bool isLoopback(const HostAddr& a) {
  // All of 127/8 counts for IPv4, but only ::1 for IPv6.
  if (a.family == AF_INET) return a.bytes[0] == 127;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.family == AF_INET6 && memcmp(a.bytes, kLoop6, 16) == 0;
}

bool sameAddr(const HostAddr& a, const HostAddr& b) {
  return a.family >= 0 && a.family == b.family &&
         memcmp(a.bytes, b.bytes, static_cast<size_t>(lengthOf(a))) == 0;
}

std::vector<HostAddr> localAddresses() {
  std::vector<HostAddr> all;
  struct ifaddrs* list = nullptr;
  // A failing getifaddrs yields an empty list; interfaces without an IP address are skipped.
  if (getifaddrs(&list) != 0) return all;
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    HostAddr h = hostAddrOf(i->ifa_addr);
    if (h.family >= 0) all.push_back(h);
  }
  freeifaddrs(list);
  return all;
}

void SenderCheck::setServer(std::vector<HostAddr> server, std::vector<HostAddr> local,
                            std::vector<Network> trusted) {
  server_ = std::move(server);
  local_ = std::move(local);
  trusted_ = std::move(trusted);
  serverIsLocal_ = false;
  // The server counts as local when any of its addresses is loopback or is one of this host's own.
  for (const HostAddr& s : server_) {
    if (isLoopback(s)) serverIsLocal_ = true;
    for (const HostAddr& l : local_) {
      if (sameAddr(s, l)) serverIsLocal_ = true;
    }
  }
}

bool SenderCheck::allows(const HostAddr& sender) const {
  if (sender.family < 0) return false;
  for (const HostAddr& s : server_) {
    if (sameAddr(s, sender)) return true;
  }
  if (serverIsLocal_) {
    if (isLoopback(sender)) return true;
    for (const HostAddr& l : local_) {
      if (sameAddr(l, sender)) return true;
    }
  }
  for (const Network& n : trusted_) {
    if (inNetwork(sender, n)) return true;
  }
  return false;
}
