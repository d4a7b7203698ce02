// Main-component ordering: before a document's components are archived,
// its main component ("data", "data1" or "1.pg") moves to the head of the
// list and add-on components (notes, annotations, the protocol file, ...)
// that stood before it move to the end.
#ifndef STOWAGE_STOWAGE_MAINCOMP_H_
#define STOWAGE_STOWAGE_MAINCOMP_H_

#include "libbase/base.h"

// The set of add-on component names (values are 1). Read once per process
// from $ECM_KESTRELWAY_CONF/config/setup/Addons.Setup, one name per line;
// when that file cannot be read the twelve built-in names are used and
// written to it. The map is owned by the module and never freed.
Map<int>* getAddonsMap();

// Reorders the COMP values (each "<name> <type> <file> ...") in place.
void putMainComponentToHeadOfList(List<String>& comps);

// Forgets the add-on set so that the next getAddonsMap reads the file again
// (for tests).
void resetAddonsMap();

#endif  // STOWAGE_STOWAGE_MAINCOMP_H_
