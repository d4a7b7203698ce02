// Which hosts may send orders and control messages to the tool's callback
// service: every address of the pipeline server's host; when that host is
// this machine, every address of this machine; and the trusted networks of
// KW_TRUSTED_SENDERS. Everyone else is refused.
#ifndef STOWAGE_LIBDT_SENDER_H_
#define STOWAGE_LIBDT_SENDER_H_

#include <sys/socket.h>

#include <string>
#include <vector>

// An IPv4 or IPv6 address; IPv4-mapped IPv6 addresses are kept as IPv4.
struct HostAddr {
  int family = -1;  // AF_INET, AF_INET6, or -1 for anything else
  unsigned char bytes[16] = {};
};

// An address and the number of leading bits that must match.
struct Network {
  HostAddr base;
  int prefix = 0;
};

// The address of a socket address (IPv4-mapped IPv6 becomes IPv4).
HostAddr hostAddrOf(const struct sockaddr* sa);
// Parses "192.0.2.0/24", "2001:db8::/32" or one address; false on bad text.
bool parseNetwork(const std::string& text, Network* out);
// Parses a list of networks separated by commas or blanks; false (and the
// bad entry in *bad) on the first entry that is not a network.
bool parseNetworks(const std::string& text, std::vector<Network>* out, std::string* bad);
// True when `a` lies in `net` (same family, the prefix bits equal).
bool inNetwork(const HostAddr& a, const Network& net);
bool isLoopback(const HostAddr& a);
bool sameAddr(const HostAddr& a, const HostAddr& b);
// The addresses of this machine's interfaces (getifaddrs).
std::vector<HostAddr> localAddresses();

class SenderCheck {
 public:
  // The pipeline server host's addresses, this machine's addresses and the
  // further trusted networks.
  void setServer(std::vector<HostAddr> server, std::vector<HostAddr> local,
                 std::vector<Network> trusted);
  // The server host is this machine: one of its addresses is a loopback
  // address or an address of one of this machine's interfaces.
  bool serverIsLocal() const { return serverIsLocal_; }
  bool allows(const HostAddr& sender) const;

 private:
  std::vector<HostAddr> server_, local_;
  std::vector<Network> trusted_;
  bool serverIsLocal_ = false;
};

#endif  // STOWAGE_LIBDT_SENDER_H_
