/*
 * Opens a listening TCP socket on a host name or numeric address and returns its descriptor, or -1
 * with a message in *error. Only the first address getaddrinfo returns is tried. The socket is
 * close-on-exec, optionally non-blocking, and reuses the address, with a backlog of 1024. The port
 * actually bound is read back into *bound, so asking for port 0 reports the port the system
 * picked.
 */
#include "dsserver/front/listen_socket.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int listenOn(const std::string& bind, int port, bool nonBlocking, int* bound, std::string* error) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as a decimal string, so AI_NUMERICSERV avoids any service-name lookup.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(bind.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    *error = "cannot resolve '" + bind + "': " + gai_strerror(rc);
    return -1;
  }
  int type = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
  int fd = ::socket(list->ai_family, type, 0);
  int one = 1;
  // SO_REUSEADDR lets a restarted server bind the port while old connections still sit in
  // TIME_WAIT.
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, list->ai_addr, list->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
    *error = "cannot listen on " + bind + ":" + service + ": " + strerror(errno);
    if (fd >= 0) ::close(fd);
    freeaddrinfo(list);
    return -1;
  }
  freeaddrinfo(list);
  struct sockaddr_storage addr;
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
  *bound = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return fd;
}
