// The protocol file KWprotocol of a document directory: time-stamped lines
// collected during a run and appended in one go at the close.
#ifndef STOWAGE_LIBDT_PROTOCOL_H_
#define STOWAGE_LIBDT_PROTOCOL_H_

#include "libbase/base.h"
#include "libdt/fileh.h"

class Document;

class Protocol : private FileH {
 public:
  // Over "<directory>/KWprotocol"; `type` is written into each line.
  Protocol(const String& directory, const String& type);
  ~Protocol() override;

  // Collects "YYYY/MM/DD hh:mm:ss [type] text".
  int appendToBuffer(const String& text);
  int openForAppend();
  int write1(const String& line);
  int write2(const List<String>& lines);
  // Appends the collected lines and empties the buffer.
  int writeBuffer();
  int closeProtocol();

  // The KW_PROTOCOL switch, read from the environment on the first call of
  // the process: 1 when unset or "on" in any case, else 0.
  static int isOn();

 private:
  friend class Document;

  String fileName;
  String type;
  List<String> buffer;
};

#endif  // STOWAGE_LIBDT_PROTOCOL_H_
