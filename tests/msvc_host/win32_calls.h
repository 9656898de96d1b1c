// The few Windows calls the host below makes, declared here: it is built
// without any Windows SDK or C runtime, against the system DLLs' import
// libraries alone.
#ifndef VELMORA_TESTS_MSVC_HOST_WIN32_CALLS_H_
#define VELMORA_TESTS_MSVC_HOST_WIN32_CALLS_H_

#define VELMORA_WINAPI __declspec(dllimport) __stdcall

typedef void* Handle;
typedef int(__stdcall* FarProc)();

extern "C" {
Handle VELMORA_WINAPI LoadLibraryW(const wchar_t* name);
FarProc VELMORA_WINAPI GetProcAddress(Handle module, const char* name);
Handle VELMORA_WINAPI GetStdHandle(unsigned long which);
int VELMORA_WINAPI WriteFile(Handle file, const void* data, unsigned long size,
                             unsigned long* written, void* overlapped);
Handle VELMORA_WINAPI CreateEventW(void* security, int manualReset, int initialState,
                                   const wchar_t* name);
int VELMORA_WINAPI SetEvent(Handle event);
unsigned long VELMORA_WINAPI WaitForSingleObject(Handle object, unsigned long milliseconds);
unsigned long VELMORA_WINAPI GetCurrentThreadId();
__declspec(noreturn) void VELMORA_WINAPI ExitProcess(unsigned int code);
}

const unsigned long kStdOutputHandle = static_cast<unsigned long>(-11);
const unsigned long kWaitObject0 = 0;

#endif  // VELMORA_TESTS_MSVC_HOST_WIN32_CALLS_H_
