#pragma once

// Names the calling thread as tools (top, perf, /proc) show it. The system keeps 15 bytes of a
// name and refuses a longer one whole, so longer names are cut rather than lost.

#include <pthread.h>

#include <cstdio>

inline void ThreadName_SetCurrent(const char* name) {
  char cut[16];
  std::snprintf(cut, sizeof cut, "%s", name);
  pthread_setname_np(pthread_self(), cut);
}
