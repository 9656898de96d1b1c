/*
 * Opens the upload file through the file engine and checks that the begin position lies within it.
 * It then seeks there and gives back the count of bytes left to send, or false with an error text.
 */
#include "network/upload_file.h"

#include <filesystem>

namespace tools::network {

bool OpenUploadFile(QmFileEngine& file, const std::string& pathUtf8, uint64_t beginPos,
                    std::string& error, uint64_t& bytesToSend) {
    // As UTF-8, which std::filesystem reads the same way on every platform.
    file.setFileName(std::filesystem::path(std::u8string(pathUtf8.begin(), pathUtf8.end())));
    if (!file.open(QmAbstractFileEngine::Read)) {
        error = "file read fail, path is:" + pathUtf8;
        return false;
    }
    const uint64_t size = file.size();
    // Equal is allowed: a begin position at the very end gives bytesToSend 0.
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
