// The fingerprint sources on Windows: CPUID, NetBIOS with the IP Helper as
// fallback (both loaded at run time), WMI on a background thread, the disk
// identify I/O controls, and the legacy firmware area through ntdll.
#include <windows.h>
// after windows.h
#include <cpuid.h>
#include <iptypes.h>
#include <nb30.h>
#include <oleauto.h>
#include <wbemidl.h>
#include <winternl.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "identity/fingerprint_rules.h"
#include "identity/fingerprint_sources.h"

// The records handed to Windows, as the 32-bit API lays them out (the ones
// with pointers are larger on 64 bits).
static_assert(sizeof(void*) != 4 || sizeof(NCB) == 64, "NCB is 64 bytes");
static_assert(sizeof(ADAPTER_STATUS) == 60, "ADAPTER_STATUS is 60 bytes");
static_assert(sizeof(void*) != 4 || sizeof(IP_ADAPTER_INFO) == 640, "IP_ADAPTER_INFO is 640 bytes");
static_assert(sizeof(void*) != 4 || offsetof(IP_ADAPTER_INFO, Address) == 404,
              "IP_ADAPTER_INFO::Address is at 404");
static_assert(sizeof(OSVERSIONINFOEXW) == 284, "OSVERSIONINFOEXW is 284 bytes");

namespace identity {

namespace {

// --- processor ---

// Whether bit 21 (ID) of EFLAGS can be flipped, which tells that the
// processor has the CPUID instruction. EFLAGS is restored afterwards.
bool hasCpuidInstruction() {
#if defined(__i386__)
    uint32_t original, flipped;
    __asm__ volatile(
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl $0x200000, %0\n\t"
        "pushl %0\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %0\n\t"
        "pushl %1\n\t"
        "popfl\n\t"
        : "=&r"(flipped), "=&r"(original)
        :
        : "cc");
    return ((flipped ^ original) & 0x200000) != 0;
#else
    return true;
#endif
}

// --- network adapters ---

using NetbiosFunction = UCHAR(APIENTRY*)(PNCB);
using GetAdaptersInfoFunction = DWORD(WINAPI*)(PIP_ADAPTER_INFO, PULONG);

template <typename F>
F lookup(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// One NetBIOS call with NETAPI32 loaded around it. False when the library
// or the function is missing; otherwise `result` is the call's return code.
bool callNetbios(NCB& ncb, UCHAR& result) {
    HMODULE library = ::LoadLibraryA("NETAPI32.DLL");
    if (!library) return false;
    const NetbiosFunction netbios = lookup<NetbiosFunction>(library, "Netbios");
    if (netbios) result = netbios(&ncb);
    ::FreeLibrary(library);
    return netbios != nullptr;
}

// Address of the adapter behind LANA `lana`, appended to `value`.
bool appendLanaAdapter(UCHAR lana, std::string& value) {
    NCB reset = {};
    reset.ncb_command = NCBRESET;
    reset.ncb_lana_num = lana;
    UCHAR ignored = 0;
    callNetbios(reset, ignored);

    UCHAR status[600] = {};
    NCB query = {};
    query.ncb_command = NCBASTAT;
    query.ncb_lana_num = lana;
    query.ncb_callname[0] = '*';
    query.ncb_buffer = status;
    query.ncb_length = sizeof status;
    UCHAR result = 0xFF;
    if (!callNetbios(query, result) || result != NRC_GOODRET) return false;
    // ADAPTER_STATUS opens with the six-byte adapter address.
    value += formatAdapter(lana, status, 6);
    return true;
}

std::string ipHelperAdapters(bool allAdapters) {
    HMODULE library = ::LoadLibraryA("IPHLPAPI.DLL");
    if (!library) return std::string();
    const auto getAdaptersInfo = lookup<GetAdaptersInfoFunction>(library, "GetAdaptersInfo");
    constexpr ULONG kBufferSize = 20736;
    // IP_ADAPTER_INFO records, suitably aligned, zeroed.
    std::unique_ptr<uint64_t[]> buffer(new uint64_t[kBufferSize / sizeof(uint64_t)]());
    auto* head = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.get());
    ULONG size = kBufferSize;
    const DWORD result = getAdaptersInfo ? getAdaptersInfo(head, &size) : ERROR_NOT_SUPPORTED;
    ::FreeLibrary(library);
    if (result != ERROR_SUCCESS) return std::string();
    std::string value;
    for (const IP_ADAPTER_INFO* adapter = head; adapter; adapter = adapter->Next) {
        const size_t length = adapter->AddressLength < MAX_ADAPTER_ADDRESS_LENGTH
                                  ? adapter->AddressLength
                                  : MAX_ADAPTER_ADDRESS_LENGTH;
        value += formatAdapter(adapter->Index, adapter->Address, length);
        if (!allAdapters) break;
    }
    return value;
}

// --- WMI ---

struct WmiRow {
    const wchar_t* className;
    const wchar_t* property;
};

constexpr WmiRow kWmiRows[] = {
    {L"Win32_LogicalDisk", L"VolumeSerialNumber"}, {L"Win32_OperatingSystem", L"SerialNumber"},
    {L"Win32_DiskDrive", L"PNPDeviceID"},          {L"Win32_SoundDevice", L"PNPDeviceID"},
    {L"Win32_VideoController", L"PNPDeviceID"},
};

class Bstr {
  public:
    explicit Bstr(const wchar_t* text) : value_(::SysAllocString(text)) {}
    ~Bstr() { ::SysFreeString(value_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return value_; }

  private:
    BSTR value_;
};

template <typename T>
struct ComRelease {
    void operator()(T* object) const {
        if (object) object->Release();
    }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

// Windows NT authentication, call-level authentication and impersonation on
// one WMI proxy. Without a process-wide setting, a proxy starts with the
// process default (identify), at which WMI providers refuse to act for us.
HRESULT setWmiBlanket(IUnknown* proxy) {
    return ::CoSetProxyBlanket(proxy, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                               RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                               EOAC_NONE);
}

// Appends the string values of `property` of every instance of the class.
void appendWmiRow(IWbemServices* services, const WmiRow& row, std::wstring& text) {
    const Bstr language(L"WQL");
    const Bstr query((std::wstring(L"select * from ") + row.className).c_str());
    IEnumWbemClassObject* rawEnumerator = nullptr;
    if (FAILED(services->ExecQuery(language.get(), query.get(),
                                   WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                   &rawEnumerator)) ||
        !rawEnumerator)
        return;
    ComPtr<IEnumWbemClassObject> enumerator(rawEnumerator);
    // The enumerator is a proxy of its own: it starts from the process
    // default, not from the services proxy's blanket, and its Next calls are
    // where the providers do their work. Where WMI answers in this process
    // there is no proxy and nothing to set, so a failure is not an error.
    setWmiBlanket(enumerator.get());
    for (;;) {
        IWbemClassObject* rawObject = nullptr;
        ULONG returned = 0;
        enumerator->Next(WBEM_INFINITE, 1, &rawObject, &returned);
        if (returned == 0 || !rawObject) break;
        ComPtr<IWbemClassObject> object(rawObject);
        VARIANT value;
        ::VariantInit(&value);
        if (SUCCEEDED(object->Get(row.property, 0, &value, nullptr, nullptr)) &&
            value.vt == VT_BSTR && value.bstrVal)
            text.append(value.bstrVal, ::SysStringLen(value.bstrVal));
        ::VariantClear(&value);
    }
}

std::string toAnsi(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int size = ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr);
    return out;
}

class ComApartment {
  public:
    ComApartment() : ok_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~ComApartment() {
        if (ok_) ::CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_;
};

// Runs the queries and publishes the text; any failure before the queries
// leaves the value empty for the life of the process.
void runWmiQueries() {
    if (!wmiQueryPending()) return;
    ComApartment apartment;
    if (!apartment.ok()) return;
    // The process-wide COM security is the host's to set: it can be set only
    // once per process, and whoever comes first decides it for every COM
    // object the process exposes. The WMI proxies get the levels the queries
    // need through their own blankets instead. COM still sets its defaults
    // when ConnectServer below hands out the first proxy to another process,
    // so a host that sets them must do so before its first client (the
    // header says so).

    IWbemLocator* rawLocator = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWbemLocator, reinterpret_cast<void**>(&rawLocator))) ||
        !rawLocator)
        return;
    ComPtr<IWbemLocator> locator(rawLocator);
    IWbemServices* rawServices = nullptr;
    const Bstr space(L"ROOT\\CIMV2");
    if (FAILED(locator->ConnectServer(space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                      &rawServices)) ||
        !rawServices)
        return;
    ComPtr<IWbemServices> services(rawServices);
    if (FAILED(setWmiBlanket(services.get()))) return;

    std::wstring text;
    for (const WmiRow& row : kWmiRows) appendWmiRow(services.get(), row, text);
    publishWmiResult(toAnsi(text));
}

DWORD WINAPI wmiQueryThread(void* module) {
    try {
        runWmiQueries();
    } catch (...) {
        // Out of memory: the value stays empty.
    }
    // The thread holds the module that contains it, so that a host unloading
    // the library while the queries run does not pull the code from under it.
    if (module) ::FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
    return 0;
}

// --- disks ---

bool isWindowsXpOrLater() {
    OSVERSIONINFOEXW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    version.dwMajorVersion = 5;
    version.dwMinorVersion = 1;
    version.wServicePackMajor = 0;
    DWORDLONG conditions = 0;
    conditions = ::VerSetConditionMask(conditions, VER_MAJORVERSION, VER_GREATER_EQUAL);
    conditions = ::VerSetConditionMask(conditions, VER_MINORVERSION, VER_GREATER_EQUAL);
    conditions = ::VerSetConditionMask(conditions, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return ::VerifyVersionInfoW(&version,
                                VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                                conditions) != FALSE;
}

class Device {
  public:
    explicit Device(const wchar_t* name)
        : handle_(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr)) {}
    ~Device() {
        if (open()) ::CloseHandle(handle_);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    bool open() const { return handle_ != INVALID_HANDLE_VALUE; }
    bool control(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize) const {
        DWORD returned = 0;
        return ::DeviceIoControl(handle_, code, in, inSize, out, outSize, &returned, nullptr) !=
               FALSE;
    }

  private:
    HANDLE handle_;
};

constexpr DWORD kSmartGetVersion = 0x74080;
constexpr DWORD kSmartReceiveDriveData = 0x7C088;
constexpr DWORD kScsiMiniport = 0x4D008;
constexpr DWORD kScsiMiniportIdentify = 0x1B0501;
constexpr uint8_t kIdentifyDevice = 0xEC;
constexpr uint8_t kIdentifyPacketDevice = 0xA1;

void putU32(uint8_t* at, uint32_t value) {
    std::memcpy(at, &value, 4);
}

enum class Drive { Skipped, Found, CollectionFull };

// SMART identify of one physical drive.
Drive smartIdentify(int drive, std::string& collection) {
    wchar_t name[64];
    std::swprintf(name, 64, L"\\\\.\\PhysicalDrive%d", drive);
    Device device(name);
    if (!device.open()) return Drive::Skipped;

    // GETVERSIONINPARAMS: version, revision, reserved, IDE device map, ...
    uint8_t version[24] = {};
    if (!device.control(kSmartGetVersion, nullptr, 0, version, sizeof version))
        return Drive::Skipped;
    const uint8_t deviceMap = version[3];
    if (deviceMap == 0) return Drive::Skipped;

    // SENDCMDINPARAMS: buffer size, the eight IDE registers, drive number.
    uint8_t command[32] = {};
    putU32(command, kIdentifySize);
    command[4] = 0;                                                // features
    command[5] = 1;                                                // sector count
    command[6] = 1;                                                // sector number
    command[7] = 0;                                                // cylinder low
    command[8] = 0;                                                // cylinder high
    command[9] = static_cast<uint8_t>(0xA0 | ((drive & 1) << 4));  // drive/head
    command[10] = ((deviceMap >> drive) & 0x10) ? kIdentifyPacketDevice : kIdentifyDevice;
    command[12] = static_cast<uint8_t>(drive);
    // SENDCMDOUTPARAMS: size and driver status (16 bytes), then the data.
    uint8_t answer[16 + kIdentifySize] = {};
    if (!device.control(kSmartReceiveDriveData, command, sizeof command, answer, sizeof answer))
        return Drive::Skipped;
    return appendIdentifyStrings(collection, answer + 16) ? Drive::Found : Drive::CollectionFull;
}

// Identify through the SCSI miniport of controller `controller`; false when
// the collection is full.
bool miniportIdentify(int controller, std::string& collection) {
    char narrow[256];
    std::snprintf(narrow, sizeof narrow, "\\\\.\\Scsi%d:", controller);
    wchar_t name[256];
    std::swprintf(name, 256, L"%hs", narrow);
    Device device(name);
    if (!device.open()) return true;
    for (int drive = 0; drive < 2; ++drive) {
        // SRB_IO_CONTROL (28 bytes), then SENDCMDINPARAMS; the answer puts
        // the identify data after the header and the 16-byte output head.
        uint8_t buffer[28 + 16 + kIdentifySize + 1] = {};
        putU32(buffer, 28);
        std::memcpy(buffer + 4, "SCSIDISK", 8);
        putU32(buffer + 12, 10000);
        putU32(buffer + 16, kScsiMiniportIdentify);
        putU32(buffer + 20, 0);
        putU32(buffer + 24, 16 + kIdentifySize + 1);
        buffer[28 + 10] = kIdentifyDevice;
        buffer[28 + 12] = static_cast<uint8_t>(drive);
        if (!device.control(kScsiMiniport, buffer, 60, buffer, sizeof buffer)) continue;
        const uint8_t* identify = buffer + 44;
        if (identify[54] == 0) continue;
        if (!appendIdentifyStrings(collection, identify)) return false;
    }
    return true;
}

// --- firmware ---

using ZwOpenSectionFunction = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
using ZwMapViewOfSectionFunction = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID*, ULONG_PTR, SIZE_T,
                                                    PLARGE_INTEGER, PSIZE_T, DWORD, ULONG, ULONG);
using ZwUnmapViewOfSectionFunction = NTSTATUS(NTAPI*)(HANDLE, PVOID);

constexpr DWORD kViewShare = 1;

}  // namespace

std::string cpuIdString() {
    return processCpuIdValue(hasCpuidInstruction(), [](uint32_t leaf) {
        CpuidRegisters r;
        __cpuid(leaf, r.eax, r.ebx, r.ecx, r.edx);
        return r;
    });
}

std::string macAddressString(bool allAdapters) {
    LANA_ENUM lanas = {};
    NCB enumerate = {};
    enumerate.ncb_command = NCBENUM;
    enumerate.ncb_buffer = reinterpret_cast<PUCHAR>(&lanas);
    enumerate.ncb_length = sizeof lanas;
    UCHAR result = 0xFF;
    if (!callNetbios(enumerate, result) || result != NRC_GOODRET)
        return ipHelperAdapters(allAdapters);

    std::string value;
    for (UCHAR i = 0; i < lanas.length; ++i) {
        if (appendLanaAdapter(lanas.lana[i], value) && !allAdapters) break;
    }
    return value;
}

void startWmiQueryThread() {
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&wmiQueryThread)),
                         &module);
    HANDLE thread = ::CreateThread(nullptr, 0, wmiQueryThread, module, 0, nullptr);
    if (thread) {
        ::CloseHandle(thread);
    } else if (module) {
        ::FreeLibrary(module);
    }
}

std::string diskSerialString() {
    if (!isWindowsXpOrLater()) return std::string();
    std::string collection;
    bool found = false;
    for (int drive = 0; drive < 4; ++drive) {
        const Drive outcome = smartIdentify(drive, collection);
        if (outcome == Drive::CollectionFull) break;
        if (outcome == Drive::Found) found = true;
    }
    if (!found) {
        for (int controller = 0; controller < 2; ++controller)
            if (!miniportIdentify(controller, collection)) break;
    }
    if (collection.empty()) return std::string();
    return diskValueFromCollection(collection);
}

std::string firmwareString() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return std::string();
    const auto openSection = lookup<ZwOpenSectionFunction>(ntdll, "ZwOpenSection");
    const auto mapView = lookup<ZwMapViewOfSectionFunction>(ntdll, "ZwMapViewOfSection");
    const auto unmapView = lookup<ZwUnmapViewOfSectionFunction>(ntdll, "ZwUnmapViewOfSection");
    if (!openSection || !mapView || !unmapView) return std::string();

    wchar_t sectionName[] = L"\\device\\physicalmemory";
    UNICODE_STRING name;
    name.Buffer = sectionName;
    name.Length = static_cast<USHORT>((sizeof sectionName) - sizeof(wchar_t));
    name.MaximumLength = static_cast<USHORT>(sizeof sectionName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE section = nullptr;
    if (openSection(&section, SECTION_MAP_READ, &attributes) < 0) return std::string();

    PVOID view = nullptr;
    LARGE_INTEGER offset;
    offset.QuadPart = 0xF0000;
    SIZE_T viewSize = kFirmwareViewSize;
    if (mapView(section, ::GetCurrentProcess(), &view, 0, kFirmwareViewSize, &offset, &viewSize,
                kViewShare, 0, PAGE_READONLY) < 0 ||
        !view) {
        ::CloseHandle(section);
        return std::string();
    }
    const size_t size = viewSize < kFirmwareViewSize ? viewSize : kFirmwareViewSize;
    std::string value = firmwareValueFromView(static_cast<const uint8_t*>(view), size);
    unmapView(::GetCurrentProcess(), view);
    ::CloseHandle(section);
    return value;
}

}  // namespace identity
