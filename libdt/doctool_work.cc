// Document handling and test mode (to be completed).
#include "libdt/doctool.h"

#include <stdio.h>

int Doctool::connectKW() { return 0; }

int Doctool::connectToKW(DoctoolWorker, DoctoolCtrl) { return 0; }

int Doctool::test() { return 0; }

int Doctool::work(const char*) { return 0; }

const char* Doctool::getTime() {
  static char buffer[100];
  buffer[0] = '\0';
  return buffer;
}

int Doctool::createDocument(const String&, const String&) { return 0; }

int Doctool::extendedKWop(int, const char*) { return 1; }
