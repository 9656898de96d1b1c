#include "network/upload_file.h"

#include <filesystem>

#include "network/wide_text.h"

namespace tools::network {

bool OpenUploadFile(QmFileEngine& file, const std::wstring& path, uint64_t beginPos,
                    std::string& error, uint64_t& bytesToSend) {
    // Through UTF-8, which std::filesystem reads the same way on every platform.
    const std::string utf8 = WideToUtf8(path);
    file.setFileName(std::filesystem::path(std::u8string(utf8.begin(), utf8.end())));
    if (!file.open(QmAbstractFileEngine::Read)) {
        error = "file read fail, path is:" + utf8;
        return false;
    }
    const uint64_t size = file.size();
    if (size < beginPos) {
        error = "filesize < beginPos, filesize= " + std::to_string(size) +
                ", beginPos=" + std::to_string(beginPos);
        file.close();
        return false;
    }
    file.seek(beginPos);
    bytesToSend = size - beginPos;
    return true;
}

}  // namespace tools::network
