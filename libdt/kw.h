// The pipeline server protocol: program and procedure numbers, result and
// command codes, and the records exchanged over ONC RPC (UDP).
//
// The tool is a client of the pipeline server program (KWhi, KWbye, KWop)
// and serves a small callback program of its own on which the server
// delivers orders and control messages.
#ifndef STOWAGE_LIBDT_KW_H_
#define STOWAGE_LIBDT_KW_H_

#include <stdint.h>

// The pipeline server program; RPC_OFFSET is added to the number.
constexpr uint32_t KWPROG = 20231190;  // 0x134B416
constexpr uint32_t KWVERS = 2;
constexpr int KW_DEFAULT_PORT = 4032;

// Procedures of the pipeline server program.
constexpr uint32_t KWhiPROC = 1;     // hello_dt -> int (non-zero accepted)
constexpr uint32_t KWbyePROC = 2;    // hello_dt -> void
constexpr uint32_t KWopPROC = 3;     // op_dt -> int (0 accepted, else KWOP_)
constexpr uint32_t KWinfoPROC = 5;   // hello_dt -> int
constexpr uint32_t KWalivePROC = 8;  // hello_dt -> void, no answer awaited
constexpr uint32_t KWcrtPROC = 10;   // crt_dt -> int (0 accepted)

// The tool's callback program (not registered with a port mapper).
constexpr uint32_t TOOLPROG = 20231191;  // 0x134B417
constexpr uint32_t TOOLVERS = 1;
constexpr uint32_t TOOL_PING = 0;   // empty reply
constexpr uint32_t TOOL_ORDER = 1;  // reply int 1, then work on the text
constexpr uint32_t TOOL_CTRL = 2;   // reply int: the control callback's
constexpr uint32_t TOOL_INFO = 3;   // no reply

// Order command that makes the tool end (status 0) after the document.
constexpr int KW_LAST_ORDER = 2;

// KWhi results.
constexpr int KW_NOTNEEDED = -1;  // refused by the server
constexpr int KW_NOHOST = -2;     // server host not resolvable
constexpr int KW_TIMEOUT = -3;    // hello failed or timed out
constexpr int KW_BADSVC = -4;     // client creation failed
constexpr int KW_NOSVC = -5;      // callback service creation failed

// KWop answers.
constexpr int KWOP_OK = 0;
constexpr int KWOP_NOCONNECT = 1;
constexpr int KWOP_MISCERR = 2;
constexpr int KWOP_SYNCERR = 4;
constexpr int KWOP_NOHI = 5;
constexpr int KW_NOSWITCH = 6;

// Control commands (names for logging; the tool acts on 0 and the text).
constexpr int KWctrlEXITNOW = 0;
constexpr int KWctrlLIVE = 1;
constexpr int KWctrlLOGLEVEL = 13;
constexpr int KWctrlMESSAGE = 15;

// Kinds of KWcodeText.
constexpr int KWCODE_CONNECT = 1;
constexpr int KWCODE_KWOP = 2;
constexpr int KWCODE_CTRL = 3;

// String maxima on the wire.
constexpr unsigned OP_PATH_MAX = 128;
constexpr unsigned OP_OPERATION_MAX = 60;
constexpr unsigned OP_COMMENT_MAX = 128;
constexpr unsigned CRT_TYPE_MAX = 25;

// Address families on the wire: 2 IPv4, 23 IPv6. Other systems' IPv6
// values (10, 22, 24, 26) are read as 23.
constexpr uint16_t DT_AF_INET = 2;
constexpr uint16_t DT_AF_INET6 = 23;

// The tool's own network address. The port is in host order in memory.
struct sockaddr_dt {
  uint16_t us_family;
  uint16_t us_port;
  unsigned char us_addr[16];  // an IPv4 address uses the first 4 bytes
};

struct hello_dt {
  char* type;
  sockaddr_dt addr;
};

struct op_dt {
  sockaddr_dt addr;
  char* path;       // at most OP_PATH_MAX bytes
  char* operation;  // at most OP_OPERATION_MAX bytes
  char* comment;    // at most OP_COMMENT_MAX bytes
};

struct crt_dt {
  char* type;  // at most CRT_TYPE_MAX bytes
  sockaddr_dt addr;
  char* path;
  char* operation;
  char* comment;
};

struct order_dt {
  int command;
  char* text;  // document directory or control message
};

#endif  // STOWAGE_LIBDT_KW_H_
