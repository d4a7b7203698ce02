// Record marking of ONC RPC over TCP (RFC 5531): each message is a record
// of one or more fragments behind a 4-byte mark.
#ifndef STOWAGE_DSSERVER_RPC_RECORD_H_
#define STOWAGE_DSSERVER_RPC_RECORD_H_

#include <cstddef>
#include <functional>
#include <string>

// The longest record taken: one data chunk and the fields around it.
extern const size_t kMaxRpcRecord;

// Reads one record. Waits at most `firstMs` (-1: without limit) for its
// first byte (a client may keep its connection idle between calls); from
// that byte on the whole record, all its fragments, must arrive within
// `recordMs`. False at the end of the connection, on a timeout, or when the
// record grows beyond kMaxRpcRecord.
bool readRecord(int fd, std::string* record, int firstMs, int recordMs);
// Sends `data` as one record of one fragment.
bool writeRecord(int fd, const std::string& data);

// Fills exactly `n` bytes at `p`; false when they cannot all be had.
using RecordSource = std::function<bool(char* p, size_t n)>;
// readRecord's decoding of one record over bytes from `source` (a test or
// fuzzer hands in bytes from memory). False when the source fails or the
// record grows beyond kMaxRpcRecord.
bool readRecordFrom(const RecordSource& source, std::string* record);
// What writeRecord sends for `data`: its mark, then the bytes.
std::string recordBytes(const std::string& data);

#endif  // STOWAGE_DSSERVER_RPC_RECORD_H_
