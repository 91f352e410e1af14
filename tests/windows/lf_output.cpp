// The test program's standard output in binary mode: GoogleTest's lines end
// in LF alone, as on Linux, so that CMake's discovery (GoogleTest module)
// reads the list of cases the program prints under Wine. The tests never
// write to the program's own standard output.

#include <cstdio>

#include <fcntl.h>
#include <io.h>

namespace {

const int previous_mode = _setmode(_fileno(stdout), _O_BINARY);

}  // namespace
