#include "binary_stdin.h"

namespace velmora {

// POSIX streams have no text mode.
bool setStdinBinary() {
    return true;
}

}  // namespace velmora
