#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include "platform/process.h"

namespace velmora {

namespace {

// The system DLLs that the program imports by delay-loading (velmora_delay_load in the build)
// are loaded at their first call and looked for in System32 alone, never in the program's own
// folder, where a planted DLL of the same name could wait. This runs before any other static
// initialiser, so none can load one earlier.
#if defined(__GNUC__)
__attribute__((constructor(101))) void searchSystemFolderOnly() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}
#endif  // MSVC's linker sets the same for all imports (/DEPENDENTLOADFLAG in the build)

}  // namespace

// Winsock reports a closed peer as an error; there is no signal to ignore, and sockets count
// against no per-process limit to raise. The console texts carry line feeds and are written
// byte for byte, as elsewhere: the C library's text mode would turn each line feed into CR LF.
void prepareProcess() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace velmora
