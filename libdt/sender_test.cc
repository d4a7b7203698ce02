/*
 * Checks the sender rules of SenderCheck and the address parsing beneath them. Every fixture
 * address is built by parsing a one-host network, so parseNetwork runs before any rule is tried.
 * One test pins which network texts parse and to what family and prefix. One runs a table of
 * server, trusted-network and sender cases against a fixed list of this machine's addresses. One
 * checks that a socket address in IPv4-mapped IPv6 form compares equal to the plain IPv4 address.
 */
#include "libdt/sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

namespace {

// A single address parses as a network whose base is that address; a text that does not parse
// fails the current test through EXPECT_TRUE, with the text named.
HostAddr addr(const char* text) {
  Network n;
  EXPECT_TRUE(parseNetwork(text, &n)) << text;
  return n.base;
}

std::vector<HostAddr> addrs(std::initializer_list<const char*> texts) {
  std::vector<HostAddr> all;
  for (const char* t : texts) all.push_back(addr(t));
  return all;
}

TEST(SenderTest, NetworksParseStrictly) {
  struct {
    const char* text;
    bool ok;
    int family, prefix;
  } cases[] = {
      {"192.0.2.0/24", true, AF_INET, 24},
      {"192.0.2.7", true, AF_INET, 32},
      {"0.0.0.0/0", true, AF_INET, 0},
      {"2001:db8::/32", true, AF_INET6, 32},
      {"::1", true, AF_INET6, 128},
      {"::ffff:10.0.0.0/104", true, AF_INET, 8},  // IPv4-mapped is IPv4
      {"192.0.2.0/33", false, 0, 0},
      {"2001:db8::/129", false, 0, 0},
      {"192.0.2.0/", false, 0, 0},
      {"192.0.2.0/-1", false, 0, 0},
      {"192.0.2.0/8x", false, 0, 0},
      {"pipeline-host", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    Network n;
    ASSERT_EQ(parseNetwork(c.text, &n), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(n.base.family, c.family) << c.text;
    EXPECT_EQ(n.prefix, c.prefix) << c.text;
  }
  std::vector<Network> list;
  std::string bad;
  // A comma followed by a blank yields no empty entry, so the three networks give a list of
  // exactly three.
  EXPECT_TRUE(parseNetworks("10.0.0.0/8, 192.0.2.1 fd00::/8", &list, &bad));
  EXPECT_EQ(list.size(), 3u);
  // On failure *bad holds the rejected entry alone, without the separator before it.
  EXPECT_FALSE(parseNetworks("10.0.0.0/8,nonsense", &list, &bad));
  EXPECT_EQ(bad, "nonsense");
}

TEST(SenderTest, WhoMaySendOrders) {
  std::vector<HostAddr> local = addrs({"127.0.0.1", "::1", "10.1.2.3", "fe80::5"});
  struct {
    const char* name;
    std::vector<HostAddr> server;
    std::vector<const char*> trusted;
    const char* sender;
    bool allowed;
  } cases[] = {
      // A remote pipeline server: exactly its addresses.
      {"remote server, its first address",
       addrs({"192.0.2.10", "2001:db8::10"}),
       {},
       "192.0.2.10",
       true},
      {"remote server, its second address",
       addrs({"192.0.2.10", "2001:db8::10"}),
       {},
       "2001:db8::10",
       true},
      {"remote server, another host", addrs({"192.0.2.10"}), {}, "192.0.2.11", false},
      {"remote server, this machine", addrs({"192.0.2.10"}), {}, "127.0.0.1", false},
      {"remote server, this machine's address", addrs({"192.0.2.10"}), {}, "10.1.2.3", false},
      // The server's name maps to 127.0.1.1, orders leave from 127.0.0.1.
      {"local alias, loopback", addrs({"127.0.1.1"}), {}, "127.0.0.1", true},
      {"local alias, an interface", addrs({"127.0.1.1"}), {}, "10.1.2.3", true},
      {"local alias, IPv6 loopback", addrs({"127.0.1.1"}), {}, "::1", true},
      {"local alias, a foreign host", addrs({"127.0.1.1"}), {}, "10.1.2.4", false},
      {"server named by an interface address", addrs({"10.1.2.3"}), {}, "127.0.0.1", true},
      // Trusted networks for clustered servers.
      {"trusted network", addrs({"192.0.2.10"}), {"198.51.100.0/24"}, "198.51.100.77", true},
      {"outside the trusted network",
       addrs({"192.0.2.10"}),
       {"198.51.100.0/24"},
       "198.51.101.1",
       false},
      {"trusted IPv6 network",
       addrs({"192.0.2.10"}),
       {"2001:db8:1::/48"},
       "2001:db8:1:ff::1",
       true},
      {"odd prefix", addrs({"192.0.2.10"}), {"198.51.100.128/25"}, "198.51.100.127", false},
  };
  for (const auto& c : cases) {
    std::vector<Network> trusted;
    for (const char* t : c.trusted) {
      Network n;
      ASSERT_TRUE(parseNetwork(t, &n));
      trusted.push_back(n);
    }
    SenderCheck check;
    check.setServer(c.server, local, trusted);
    EXPECT_EQ(check.allows(addr(c.sender)), c.allowed) << c.name;
  }
  // An address of no known family is never allowed.
  SenderCheck check;
  check.setServer(addrs({"127.0.0.1"}), local, {});
  EXPECT_FALSE(check.allows(HostAddr{}));
}

TEST(SenderTest, SocketAddressesMapIPv4InIPv6ToIPv4) {
  sockaddr_in6 s6 = {};
  s6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:192.0.2.5", &s6.sin6_addr);
  HostAddr h = hostAddrOf(reinterpret_cast<sockaddr*>(&s6));
  EXPECT_TRUE(sameAddr(h, addr("192.0.2.5")));
  // The test expects getifaddrs to report at least one address on the machine running it.
  EXPECT_FALSE(localAddresses().empty());
}

}  // namespace
