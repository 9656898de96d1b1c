// The file body mode's file: opened and positioned for sending, with the
// transport's error texts.
#ifndef VELMORA_NETWORK_UPLOAD_FILE_H_
#define VELMORA_NETWORK_UPLOAD_FILE_H_

#include <cstdint>
#include <string>

#include "common/file_engine.h"

namespace tools::network {

// Opens `pathUtf8` for reading and moves to `beginPos`. On success `bytesToSend`
// is what lies from there to the end; on failure the file is closed and
// `error` holds "file read fail, path is:..." or "filesize < beginPos, ...".
bool OpenUploadFile(QmFileEngine& file, const std::string& pathUtf8, uint64_t beginPos,
                    std::string& error, uint64_t& bytesToSend);

}  // namespace tools::network

#endif  // VELMORA_NETWORK_UPLOAD_FILE_H_
