// The version of the Velmora library this process has loaded, as the library
// file itself states it: the version resource of velmora.dll, or the file name
// libvelmora.so.X.Y.Z that the SONAME link points to.
#ifndef VELMORA_CONSUMER_LIBRARY_VERSION_H_
#define VELMORA_CONSUMER_LIBRARY_VERSION_H_

#include <string>

// "X.Y.Z", or an error text starting with "?".
std::string loadedLibraryVersion();

#endif  // VELMORA_CONSUMER_LIBRARY_VERSION_H_
