#pragma once

// A program started with descriptor 0, 1 or 2 closed (a launcher or service wrapper that runs it
// with `2>&-`) would hand that number to the first file or socket it opens: one of the server's
// own sockets would then receive every log line, or a sound file would. Each closed one is opened
// on /dev/null instead; the program calls this before anything else runs, static initialisers
// included. Uses system calls only.
void openClosedStandardDescriptors();
