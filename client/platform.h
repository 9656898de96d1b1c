// What the client asks of the platform it runs on (platform_win.cpp,
// platform_posix.cpp).
#ifndef VELMORA_CLIENT_PLATFORM_H_
#define VELMORA_CLIENT_PLATFORM_H_

#include <string>

// The operating system for the start-up line: "Windows 10 [10.0.0.19045]", or
// "Linux 6.1.0-18-amd64 [6.1.0.18]". Probed once per process and cached.
std::string osDescription();

// The log file in `logDir`, exactly as given: no separator is added or removed
// besides the one before the file name ("C:\logs" -> "C:\logs\httpVelmora.log").
std::string logFilePath(const std::string& logDir);

// The user's own log folder, for a client given no log folder, created when
// missing (UTF-8): $XDG_STATE_HOME/velmora, or ~/.local/state/velmora when
// XDG_STATE_HOME is not an absolute path (the XDG base directories), the
// folders made with mode 0700; on Windows velmora in the user's local
// application data folder (CSIDL_LOCAL_APPDATA).
std::string userLogDir();

// Text the host passed through the interface (the log directory) as UTF-8,
// the form file names take inside the library. On Windows it is read as UTF-8
// when it is valid UTF-8 and in the ANSI code page otherwise; on POSIX the
// bytes are file-name bytes already and are kept as they are.
std::string hostTextToUtf8(const std::string& text);

#endif  // VELMORA_CLIENT_PLATFORM_H_
