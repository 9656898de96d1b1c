// A whole file's bytes, for tests that look at what the library wrote.
#ifndef VELMORA_COMMON_TESTING_READ_FILE_H_
#define VELMORA_COMMON_TESTING_READ_FILE_H_

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::testing {

// Empty when the file cannot be opened.
inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace velmora::testing

#endif  // VELMORA_COMMON_TESTING_READ_FILE_H_
