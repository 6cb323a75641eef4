#pragma once

// Where a sanitizer writes its report. The report ends the program, so written to descriptor 2,
// which the log relay's pipe has taken over, it would die in the pipe with the relay's threads.
// Each sanitizer runtime in the process keeps a report descriptor and a death callback of its own:
// a build whose sanitizers come as separate shared runtimes (GCC's address and undefined-behaviour
// ones are libasan and libubsan) has one of each per runtime, and the program's own reference
// reaches only the first runtime's.

// Points the report descriptor of every sanitizer runtime in the process at a duplicate of `fd`,
// one for each runtime, unless the sanitizers' options send their reports to files (log_path),
// and has each call `beforeDeath` as it ends the program: what a runtime still wrote to
// descriptor 2 (one that resets its report path to standard error writes there) can then be
// carried on. Nothing in a program without sanitizers. Call at start-up: it asks the dynamic
// loader about every object.
void sendSanitizerReportsTo(int fd, void (*beforeDeath)());
