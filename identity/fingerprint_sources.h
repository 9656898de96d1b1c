// The five hardware fingerprint sources of the machine id, plus the first
// adapter's address that names the identity cache file. Each returns an empty
// string when its information cannot be read; none reports an error.
//
// On Windows they use CPUID, NetBIOS / IP Helper, WMI, the disk identify
// I/O controls and the legacy firmware area (fingerprint_sources_win.cpp). On
// POSIX they use the nearest equivalents with the same value formats
// (fingerprint_sources_posix.cpp).
#ifndef VELMORA_IDENTITY_FINGERPRINT_SOURCES_H_
#define VELMORA_IDENTITY_FINGERPRINT_SOURCES_H_

#include <cstdint>
#include <string>

namespace identity {

// Processor signature and feature flags: 12 lowercase hex digits.
std::string cpuIdString();

// Adapter addresses, two decimal digits of the adapter number and the address
// in uppercase hex per adapter (14 characters for a six-byte address); only
// the first adapter unless `allAdapters`.
std::string macAddressString(bool allAdapters);

// Device and volume ids gathered once per process on a background thread.
// Empty until that thread has stored its result; the call that starts it
// always yields empty.
std::string wmiString();

// 0: the background query never started; 1: running (or it failed and the
// value stays empty); 2: the result is stored.
int32_t wmiQueryState();

// Serial numbers and models of up to four drives, read backwards, no spaces.
std::string diskSerialString();

// A date or version text of the machine's firmware.
std::string firmwareString();

// --- shared by wmi_source.cpp and the platform's query thread ---
// Starts the detached query thread (platform part); it calls
// publishWmiResult when done.
void startWmiQueryThread();
// True while the query thread is expected to run (state 1).
bool wmiQueryPending();
// Stores the result and moves the state to 2.
void publishWmiResult(std::string result);

}  // namespace identity

#endif  // VELMORA_IDENTITY_FINGERPRINT_SOURCES_H_
