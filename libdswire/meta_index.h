// The components of a meta document and the index that locates its
// members: META_DOCUMENT holds the members' bytes one after the other,
// META_DOCUMENT_INDEX a header "LENGTH\t32\n" and one record per member in
// index order, "%07d\t%011d\t%011d\n" (index, offset in META_DOCUMENT,
// length).
#ifndef STOWAGE_LIBDSWIRE_META_INDEX_H_
#define STOWAGE_LIBDSWIRE_META_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace metaindex {

extern const char kDataName[];   // "META_DOCUMENT"
extern const char kIndexName[];  // "META_DOCUMENT_INDEX"
extern const char kHeader[];     // "LENGTH\t32\n"
constexpr size_t kHeaderLength = 10;
constexpr size_t kRecordLength = 32;

struct Record {
  int index = 0;
  int64_t offset = 0;
  int64_t length = 0;
};

std::string formatRecord(int index, int64_t offset, int64_t length);
// A record exactly as formatRecord() writes it (kRecordLength bytes),
// with an index of at least 1; false for anything else.
bool parseRecord(const char* data, size_t length, Record* out);

// How the archive client reads an index it did not write: the record
// length from a header "LENGTH<blanks><n>\n" (1..4096), and records as
// three decimal numbers, each after optional blanks and a sign.
bool scanHeader(const char* text, size_t length, int* recordLength, int* headerLength);
bool scanRecord(const char* data, size_t length, Record* out);

}  // namespace metaindex

#endif  // STOWAGE_LIBDSWIRE_META_INDEX_H_
