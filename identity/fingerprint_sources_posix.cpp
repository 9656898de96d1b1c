// POSIX stand-ins for the fingerprint sources, with the Windows value formats:
// CPUID through the compiler's intrinsics, link-layer addresses from
// getifaddrs, machine and device ids from /etc and sysfs for the "WMI" text,
// disk serials and models from sysfs, and the firmware date from DMI.
#include <dirent.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <linux/if_packet.h>
#endif
#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

#include "identity/fingerprint_rules.h"
#include "identity/fingerprint_sources.h"

namespace identity {

namespace {

// Whole content of a small text file without trailing white space; empty
// when it cannot be read.
std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::string text;
    char buffer[4096];
    in.read(buffer, sizeof buffer);
    text.assign(buffer, static_cast<size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// Sorted entry names of a directory, without "." and "..".
std::vector<std::string> listDirectory(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool pathExists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// The sysfs device path behind a class entry's "device" link, relative to
// /sys/devices (the bus path, much like a Windows PNP device id).
std::string sysfsDeviceId(const std::string& classEntry) {
    char resolved[PATH_MAX];
    if (!::realpath((classEntry + "/device").c_str(), resolved)) return std::string();
    std::string id = resolved;
    const std::string prefix = "/sys/devices/";
    if (id.compare(0, prefix.size(), prefix) == 0) id.erase(0, prefix.size());
    return id;
}

// "card" followed by digits only: a sound card or a DRM device, not one of
// its connectors.
bool isCardName(const std::string& name) {
    return name.size() > 4 && name.compare(0, 4, "card") == 0 &&
           std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string rootFilesystemUuid() {
    struct stat root;
    if (::stat("/", &root) != 0) return std::string();
    const std::string dir = "/dev/disk/by-uuid";
    for (const std::string& uuid : listDirectory(dir)) {
        struct stat device;
        if (::stat((dir + "/" + uuid).c_str(), &device) == 0 && S_ISBLK(device.st_mode) &&
            device.st_rdev == root.st_dev)
            return uuid;
    }
    return std::string();
}

// The text that stands in for the five WMI classes: the machine id, the root
// volume's UUID, then the device ids of the disks, sound cards and video
// adapters.
std::string gatherDeviceIds() {
    std::string text = readSmallFile("/etc/machine-id");
    if (text.empty()) text = readSmallFile("/var/lib/dbus/machine-id");
    text += rootFilesystemUuid();
    for (const std::string& name : listDirectory("/sys/block"))
        text += sysfsDeviceId("/sys/block/" + name);
    for (const std::string& name : listDirectory("/sys/class/sound"))
        if (isCardName(name)) text += sysfsDeviceId("/sys/class/sound/" + name);
    for (const std::string& name : listDirectory("/sys/class/drm"))
        if (isCardName(name)) text += sysfsDeviceId("/sys/class/drm/" + name);
    return text;
}

// Serial number from the SCSI unit serial number page (0x80): a 4-byte
// header whose last byte is the length, then the text.
std::string serialFromVpdPage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (page.size() < 4) return std::string();
    const size_t length = std::min<size_t>(static_cast<uint8_t>(page[3]), page.size() - 4);
    std::string serial = page.substr(4, length);
    serial.erase(0, serial.find_first_not_of(' '));
    return serial;
}

std::string trimBoth(std::string text) {
    text.erase(0, text.find_first_not_of(" \t"));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    return text;
}

}  // namespace

std::string cpuIdString() {
#if defined(__i386__) || defined(__x86_64__)
    // __get_cpuid_max performs the EFLAGS ID-bit test on 32-bit x86.
    const bool hasCpuid = __get_cpuid_max(0, nullptr) != 0;
    return processCpuIdValue(hasCpuid, [](uint32_t leaf) {
        CpuidRegisters r;
        __cpuid(leaf, r.eax, r.ebx, r.ecx, r.edx);
        return r;
    });
#else
    return std::string();
#endif
}

std::string macAddressString(bool allAdapters) {
#if defined(__linux__)
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::string();
    struct Adapter {
        int index;
        std::string text;
    };
    std::vector<Adapter> adapters;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        if (entry->ifa_flags & IFF_LOOPBACK) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        const size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
        if (length == 0) continue;
        adapters.push_back(
            {link->sll_ifindex,
             formatAdapter(static_cast<uint32_t>(link->sll_ifindex), link->sll_addr, length)});
    }
    ::freeifaddrs(list);
    std::stable_sort(adapters.begin(), adapters.end(),
                     [](const Adapter& a, const Adapter& b) { return a.index < b.index; });
    std::string value;
    for (const Adapter& adapter : adapters) {
        value += adapter.text;
        if (!allAdapters) break;
    }
    return value;
#else
    (void)allAdapters;
    return std::string();
#endif
}

void startWmiQueryThread() {
    try {
        std::thread([] {
            if (!wmiQueryPending()) return;
            publishWmiResult(gatherDeviceIds());
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the value stays empty for the life of the process.
    }
}

std::string diskSerialString() {
    std::string collection;
    int drives = 0;
    for (const std::string& name : listDirectory("/sys/block")) {
        if (drives == 4) break;
        const std::string base = "/sys/block/" + name;
        // Only real drives: they have a device behind them; optical drives
        // are left out as they are on Windows.
        if (name.compare(0, 2, "sr") == 0 || !pathExists(base + "/device")) continue;
        ++drives;
        std::string serial = readSmallFile(base + "/device/serial");
        if (serial.empty()) serial = readSmallFile(base + "/serial");
        if (serial.empty()) serial = serialFromVpdPage(base + "/device/vpd_pg80");
        const std::string model = readSmallFile(base + "/device/model");
        serial = trimBoth(serial);
        if (serial.empty() && model.empty()) continue;
        if (!appendDriveStrings(collection, serial, model)) break;
    }
    if (collection.empty()) return std::string();
    return diskValueFromCollection(collection);
}

std::string firmwareString() {
    for (const char* path : {"/sys/class/dmi/id/bios_date", "/sys/class/dmi/id/bios_version"}) {
        const std::string text = readSmallFile(path);
        if (isPrintableFirmwareText(text)) return text;
    }
    return std::string();
}

}  // namespace identity
