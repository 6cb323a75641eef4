#pragma once

// Writes an OSC message to the log for "/dumpOSC" and for commands that are not found.
// Mode bit 0: the message parsed into one line; bit 1: its first bytes in hex. Each printout is
// one al_log_raw line. Only the message's own bytes are read.

void dumpOSCtoDebug(int mode, int size, const char* data, const char* prefix);
