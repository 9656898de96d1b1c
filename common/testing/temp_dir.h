// A folder of one test's own under the system's temporary folder: made new,
// and removed with everything in it when the object goes.
#ifndef VELMORA_COMMON_TESTING_TEMP_DIR_H_
#define VELMORA_COMMON_TESTING_TEMP_DIR_H_

#include <filesystem>
#include <string_view>

namespace velmora::testing {

class TempDir {
  public:
    // <temp>/<prefix>_<16 hex digits>, a name that no folder had: tests
    // running at once, in this process or in others, each get their own.
    // Throws std::filesystem::filesystem_error when no folder can be made.
    explicit TempDir(std::string_view prefix = "velmora");
    // Removes the folder and what it holds; what cannot be removed stays.
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace velmora::testing

#endif  // VELMORA_COMMON_TESTING_TEMP_DIR_H_
