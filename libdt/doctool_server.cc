// Server run, control messages and shutdown (to be completed).
#include "libdt/doctool.h"

void Doctool::callKWhi() {}

void Doctool::run() {}

void Doctool::callback(int, const char*) {}

int Doctool::ctrl(int, const char*) { return 1; }

int Doctool::control(int, const char*) { return 1; }

void Doctool::printKwctrlUsage() {}

void Doctool::sig_handler(int) {}

int Doctool::sigwin_handler(unsigned) { return 1; }

void Doctool::installSignalHandlers() {}
