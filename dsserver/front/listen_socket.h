// The listening sockets of dsserver's front ends.
#ifndef STOWAGE_DSSERVER_LISTEN_H_
#define STOWAGE_DSSERVER_LISTEN_H_

#include <string>

// A TCP socket listening on bind:port (0: a free port), close-on-exec and,
// when `nonBlocking`, non-blocking; the bound port in *bound. -1 with a
// reason in *error when it cannot be made.
int listenOn(const std::string& bind, int port, bool nonBlocking, int* bound, std::string* error);

#endif  // STOWAGE_DSSERVER_LISTEN_H_
