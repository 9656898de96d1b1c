/*
 * Implements the engine on Win32 handles, kept in fileHandle as an intptr_t and turned back into a
 * HANDLE by h(). open() maps Read and Write to access rights, and Truncate, Write or neither to a
 * creation disposition. pos, seek, read and write go through that handle. size() reads the file's
 * attributes by fileName, so it answers for a closed engine too.
 */
#include <windows.h>

#include "common/file_engine.h"

namespace {
HANDLE h(intptr_t v) {
    return reinterpret_cast<HANDLE>(v);
}
}  // namespace

uint64_t QmFileEngine::pos() {
    LARGE_INTEGER zero{}, at{};
    // A zero move from FILE_CURRENT only reports where the pointer is; a failed query gives 0.
    if (!::SetFilePointerEx(h(fileHandle), zero, &at, FILE_CURRENT)) return 0;
    return static_cast<uint64_t>(at.QuadPart);
}

uint64_t QmFileEngine::size() {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(fileName.c_str(), GetFileExInfoStandard, &data))
        return ~uint64_t{0};
    // The two 32-bit halves join into one size: high 1 and low 5 give 0x100000005.
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool QmFileEngine::open(uint32_t mode) {
    close();
    openMode = mode;
    DWORD access = 0;
    if (mode & Read) access |= GENERIC_READ;
    if (mode & Write) access |= GENERIC_WRITE;
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = nullptr;
    // Child processes do not inherit the handle.
    sa.bInheritHandle = FALSE;
    // CREATE_ALWAYS empties or makes the file, OPEN_ALWAYS makes it only when missing, and
    // OPEN_EXISTING fails on a missing file, the same cases as the POSIX flags.
    DWORD disposition = (mode & Truncate) ? CREATE_ALWAYS
                        : (mode & Write)  ? OPEN_ALWAYS
                                          : OPEN_EXISTING;
    // Other handles may read and write the same file while this one is open.
    HANDLE file = ::CreateFileW(fileName.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    fileHandle = reinterpret_cast<intptr_t>(file);
    if (mode & Append) ::SetFilePointer(file, 0, nullptr, FILE_END);
    return true;
}

bool QmFileEngine::seek(uint64_t position) {
    // Only the low 32 bits go to SetFilePointer, as a signed LONG, with no high part.
    LONG distance = static_cast<LONG>(static_cast<uint32_t>(position));
    DWORD at = ::SetFilePointer(h(fileHandle), distance, nullptr, FILE_BEGIN);
    // True only when the pointer landed on the requested low part, no high part was asked for, and
    // the call did not report failure.
    return at == static_cast<DWORD>(position & 0xFFFFFFFFu) && (position >> 32) == 0 &&
           at != INVALID_SET_FILE_POINTER;
}

uint64_t QmFileEngine::read(void* destination, uint64_t maxLength) {
    // This is one ReadFile call: got may be less than asked, and it is 0 at end of file or on
    // failure.
    DWORD got = 0;
    if (!::ReadFile(h(fileHandle), destination, static_cast<DWORD>(maxLength), &got, nullptr))
        return 0;
    return got;
}

uint64_t QmFileEngine::write(const void* source, uint64_t length) {
    DWORD put = 0;
    if (!::WriteFile(h(fileHandle), source, static_cast<DWORD>(length), &put, nullptr)) return 0;
    return put;
}

void QmFileEngine::close() {
    if (fileHandle == kInvalidHandle) return;
    ::CloseHandle(h(fileHandle));
    fileHandle = kInvalidHandle;
}
