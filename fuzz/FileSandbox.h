// Keeps a fuzz target's file commands inside a scratch folder of its own. The World opens, reads,
// writes and lists files that a command names, and a fuzzer invents those names: while the
// sandbox is closed around a run, a relative path is taken inside the scratch folder, an absolute
// one only when it lies in there already, and a path with ".." in it is refused as if it did not
// exist. Outside a run (libFuzzer writing its corpus and crash files) nothing is changed.
#pragma once

// The scratch folder, made on first use and removed at exit.
const char* FileSandbox_Folder();

class FileSandbox {
 public:
  FileSandbox();
  ~FileSandbox();
  FileSandbox(const FileSandbox&) = delete;
  FileSandbox& operator=(const FileSandbox&) = delete;
};
