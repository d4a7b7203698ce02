// Pieces of dsserver's log lines, shared by the HTTP and the RPC services.
#ifndef STOWAGE_DSSERVER_LOGTEXT_H_
#define STOWAGE_DSSERVER_LOGTEXT_H_

#include <sys/socket.h>

#include <cstddef>
#include <string>

// The time now in UTC, "2026-12-12T17:48:10.808Z".
std::string logTime();
// `text` safe for one log line: every byte outside 0x21..0x7e becomes '?',
// at most `max` bytes then "..."; "-" for an empty text.
std::string printable(const std::string& text, size_t max);

// A message for one log line: blanks stay, other bytes outside 0x20..0x7e
// become '?'.
std::string oneLine(const std::string& text, size_t max);

// The numeric address of a peer ("?" for another family); its port in *port.
std::string peerAddress(const struct sockaddr_storage& peer, int* port);

#endif  // STOWAGE_DSSERVER_LOGTEXT_H_
