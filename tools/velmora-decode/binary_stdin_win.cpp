#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "binary_stdin.h"

namespace velmora {

bool setStdinBinary() {
    return _setmode(_fileno(stdin), _O_BINARY) != -1;
}

}  // namespace velmora
