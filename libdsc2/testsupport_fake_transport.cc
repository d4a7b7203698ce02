// The in-memory transport (see testsupport_fake_transport.h).
#include "libdsc2/testsupport_fake_transport.h"

#include <string.h>

#include <fstream>
#include <iterator>

#include "libdsc2/state.h"

namespace dsctest {

// Faults queue per operation name, oldest first; calling this three times for one name makes the
// next three calls of that operation fail in that order, each fault used once by enter.
void FakeTransport::failNext(const std::string& op, TransportError error) {
  faults_[op].push_back(error);
}

// Matches the start of each record, which is "op(args)", so a prefix such as "writeBlock(c1,0,"
// narrows the count to one component and offset, while the bare operation name counts them all.
int FakeTransport::count(const std::string& prefix) const {
  int n = 0;
  for (const std::string& c : calls)
    if (c.compare(0, prefix.size(), prefix) == 0) n++;
  return n;
}

// Each data operation runs this first, so a call is recorded even when it then fails. With no
// fault queued it returns 1; otherwise it moves the oldest fault into fault_ for failed() to hand
// out.
int FakeTransport::enter(const std::string& op, const std::string& args) {
  calls.push_back(op + "(" + args + ")");
  auto it = faults_.find(op);
  if (it == faults_.end() || it->second.empty()) return 1;
  fault_ = it->second.front();
  it->second.pop_front();
  // A reported fault must already have set dscErrorText, as the interface requires of a reported
  // failure; "%s" keeps a percent sign in the text from being read as a format.
  if (fault_.reported) dscSetErrorText("%s", fault_.text.c_str());
  return 0;
}

int FakeTransport::openDoc(Log&, char* docid, const char*, const char*) {
  if (!enter("openDoc", docid)) return 0;
  // An empty docid asks for a new document; ids come from nextId_, which reserveDocid shares, so
  // the two draw from one sequence: F000001, F000002 and so on, within the 41-byte buffer.
  if (!docid[0]) snprintf(docid, 41, "F%06d", nextId_++);
  // open_ changes only on success, so after a failed openDoc openDocid still gives the previous
  // document.
  open_ = docid;
  return 1;
}

int FakeTransport::reserveDocid(Log&, char* docid, const char*) {
  if (!enter("reserveDocid", "")) return 0;
  snprintf(docid, 41, "F%06d", nextId_++);
  return 1;
}

bool FakeTransport::store(const CompWrite& w, const std::string& data, bool create,
                          TransportError* error) {
  // operator[] creates the document on first write, so writes succeed without any openDoc.
  std::map<std::string, Comp>& doc = docs[w.docid];
  // A create onto an existing name fails unreported with "component exists", leaving the caller to
  // decide what to do next; an update simply replaces.
  if (create && doc.count(w.name)) {
    *error = TransportError();
    error->text = "component exists";
    return false;
  }
  Comp& c = doc[w.name];
  // The retention period is kept only at create, with null stored as empty, so an update leaves
  // the period the create stored.
  if (create) c.retentionPeriod = w.retentionPeriod ? w.retentionPeriod : "";
  c.data = data;
  c.type = w.type ? w.type : "";
  return true;
}

// Valid only right after enter returned 0; it copies the fault enter took.
bool FakeTransport::failed(TransportError* error) {
  *error = fault_;
  return false;
}

namespace {

// An unreadable file gives an empty string, so the component is stored empty instead of the write
// failing.
std::string contentOf(const char* file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

bool FakeTransport::createFile(Log&, const CompWrite& w, const char* file, TransportError* error) {
  if (!enter("createFile", std::string(w.docid) + "," + w.name)) return failed(error);
  return store(w, contentOf(file), true, error);
}

bool FakeTransport::updateFile(Log&, const CompWrite& w, const char* file, TransportError* error) {
  if (!enter("updateFile", std::string(w.docid) + "," + w.name)) return failed(error);
  return store(w, contentOf(file), false, error);
}

bool FakeTransport::createBuffer(Log&, const CompWrite& w, const char* buffer, int length,
                                 TransportError* error) {
  if (!enter("createBuffer", std::string(w.docid) + "," + w.name)) return failed(error);
  return store(w, std::string(buffer ? buffer : "", length), true, error);
}

bool FakeTransport::updateBuffer(Log&, const CompWrite& w, const char* buffer, int length,
                                 TransportError* error) {
  if (!enter("updateBuffer", std::string(w.docid) + "," + w.name)) return failed(error);
  return store(w, std::string(buffer ? buffer : "", length), false, error);
}

bool FakeTransport::compState(Log&, const char*, const char* docid, const char* name,
                              CompState* state, TransportError* error) {
  // A missing document or component is an answer, not a failure: true with exists left false.
  if (!enter("compState", std::string(docid) + "," + name)) return failed(error);
  *state = CompState();
  auto d = docs.find(docid);
  if (d == docs.end() || !d->second.count(name)) return true;
  state->exists = true;
  state->retentionPeriod = d->second[name].retentionPeriod;
  return true;
}

// Returns 0 only for an injected fault; otherwise 1 for present, 2 for absent.
int FakeTransport::isComp(Log&, const char* docid, const char*, const char* name) {
  if (!enter("isComp", std::string(docid) + "," + name)) return 0;
  auto d = docs.find(docid);
  return d != docs.end() && d->second.count(name) ? 1 : 2;
}

// operator[] creates an empty entry for an unknown name, so a size query on a missing component
// reports 0 and makes isComp find it afterwards.
int FakeTransport::compSize(Log&, const char* docid, const char*, const char* name, int64_t* size) {
  if (!enter("compSize", std::string(docid) + "," + name)) return 0;
  *size = static_cast<int64_t>(docs[docid][name].data.size());
  return 1;
}

// Stores empty content as an update, so an existing component is emptied rather than refused; the
// size is ignored and writeBlock fills the data.
int FakeTransport::createForBlocks(Log&, const CompWrite& w, int64_t) {
  if (!enter("createForBlocks", std::string(w.docid) + "," + w.name)) return 0;
  TransportError error;
  return store(w, "", false, &error) ? 1 : 0;
}

// The record holds name, offset and the block's written count so tests can check the order of
// blocks. Data grows to offset+len with zero fill: empty data, offset 10, len 4 gives 14 bytes,
// the first ten zero.
int FakeTransport::writeBlock(Log&, const Block& b, const char* buf, int len, int64_t offset) {
  if (!enter("writeBlock", b.name + "," + std::to_string(offset) + "," + std::to_string(b.written)))
    return 0;
  std::string& data = docs[b.docid][b.name].data;
  if (data.size() < static_cast<size_t>(offset + len))
    data.resize(static_cast<size_t>(offset + len));
  data.replace(static_cast<size_t>(offset), static_cast<size_t>(len), buf,
               static_cast<size_t>(len));
  return 1;
}

// -1 only for an injected fault; an offset at or past the end gives 0. Otherwise min(len,
// remaining): 10 bytes, offset 8, len 4 returns 2.
int FakeTransport::readBlock(Log&, const Block& b, char* buf, int64_t offset, int len) {
  if (!enter("readBlock", b.name + "," + std::to_string(offset))) return -1;
  const std::string& data = docs[b.docid][b.name].data;
  if (offset >= static_cast<int64_t>(data.size())) return 0;
  size_t n = std::min(static_cast<size_t>(len), data.size() - static_cast<size_t>(offset));
  memcpy(buf, data.data() + offset, n);
  return static_cast<int>(n);
}

// members is keyed by docid alone, so a staged place answers for any name in that document;
// otherwise the place is the component itself, offset 0, length -1.
int FakeTransport::locate(Log&, const char* docid, const char*, const char* name, Place* place) {
  if (!enter("locate", std::string(docid) + "," + name)) return 0;
  auto m = members.find(docid);
  if (m != members.end()) {
    *place = m->second;
    return 1;
  }
  *place = Place();
  place->docid = docid;
  place->name = name;
  return 1;
}

int FakeTransport::readFile(Log&, const char* docid, const char*, const char* name,
                            const char* file) {
  if (!enter("readFile", std::string(docid) + "," + name)) return 0;
  auto d = docs.find(docid);
  // Returns before the output file is opened, so a missing component leaves the file as it was.
  if (d == docs.end() || !d->second.count(name)) return 2;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << d->second[name].data;
  return 1;
}

int FakeTransport::readPart(Log&, const char* docid, const char*, const char* name, int64_t offset,
                            int64_t want, char* buf) {
  if (!enter("readPart", std::string(docid) + "," + name + "," + std::to_string(offset) + "," +
                             std::to_string(want)))
    return 0;
  const std::string& data = docs[docid][name].data;
  // Anything shorter than want fails, with the error text set here, as the interface asks for
  // exactly want bytes.
  if (offset + want > static_cast<int64_t>(data.size())) {
    dscSetErrorText("short read");
    return 0;
  }
  memcpy(buf, data.data() + offset, static_cast<size_t>(want));
  return 1;
}

// Fills only type, bounded by DSC_TYPE_SIZE, and size; the date and time buffers are left as
// given.
int FakeTransport::compInfo(Log&, const char* docid, const char*, const char* name, char* type,
                            int64_t* size, char*, char*, int) {
  if (!enter("compInfo", std::string(docid) + "," + name)) return 0;
  const Comp& c = docs[docid][name];
  if (type) dscCopy(type, DSC_TYPE_SIZE, c.type.c_str());
  if (size) *size = static_cast<int64_t>(c.data.size());
  return 1;
}

int FakeTransport::listComps(Log&, const char* docid, const char*, std::vector<std::string>* names,
                             std::vector<std::string>* types) {
  if (!enter("listComps", docid)) return 0;
  // Names come in map order, sorted by name, and are appended without clearing the vectors.
  for (const auto& [name, comp] : docs[docid]) {
    names->push_back(name);
    if (types) types->push_back(comp.type);
  }
  return 1;
}

int FakeTransport::freeSearch(Log&, const char* docid, const char*, const char* name,
                              const char* pattern, int64_t, int64_t, int,
                              std::vector<int64_t>* found) {
  // The range and max arguments are ignored.
  if (!enter("freeSearch", std::string(docid) + "," + name)) return 0;
  // Every occurrence: the client keeps those in its range.
  const std::string& data = docs[docid][name].data;
  // The search restarts at at+1, so overlapping matches count: pattern "aa" in "aaa" yields 0 and
  // 1.
  for (size_t at = data.find(pattern); at != std::string::npos; at = data.find(pattern, at + 1))
    found->push_back(static_cast<int64_t>(at));
  return 1;
}

}  // namespace dsctest
