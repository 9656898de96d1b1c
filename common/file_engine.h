// Minimal access to one named file: size, position and positioned unbuffered
// reads and writes on the operating system's handle. Used by the HTTP
// transport to read a file that it uploads.
#ifndef VELMORA_COMMON_FILE_ENGINE_H_
#define VELMORA_COMMON_FILE_ENGINE_H_

#include <cstdint>
#include <filesystem>

class QmAbstractFileEngine {
  public:
    enum OpenMode : uint32_t {
        Read = 1,
        Write = 2,     // the file is created if it does not exist
        Append = 4,    // after opening, the position moves to the end
        Truncate = 8,  // the file is created anew, empty
    };

    virtual bool atEnd() = 0;
    virtual uint64_t pos() = 0;
    virtual uint64_t size() = 0;
    virtual bool open(uint32_t mode) = 0;
    virtual bool seek(uint64_t position) = 0;
    virtual uint64_t read(void* destination, uint64_t maxLength) = 0;
    virtual uint64_t write(const void* source, uint64_t length) = 0;
    virtual void close() = 0;

  protected:
    // Engines are owned by value; nobody deletes one through this class.
    ~QmAbstractFileEngine() = default;
};

// The engine on the platform's file handles (Win32 HANDLE or POSIX descriptor).
// Positions are 32-bit signed: seeking to 2 GiB or beyond fails. The engine
// closes its handle when destroyed.
class QmFileEngine final : public QmAbstractFileEngine {
  public:
    QmFileEngine() = default;
    explicit QmFileEngine(std::filesystem::path name) : fileName(std::move(name)) {}
    ~QmFileEngine() { close(); }
    QmFileEngine(const QmFileEngine&) = delete;
    QmFileEngine& operator=(const QmFileEngine&) = delete;

    void setFileName(std::filesystem::path name) { fileName = std::move(name); }
    const std::filesystem::path& name() const { return fileName; }

    bool atEnd() override { return size() == pos(); }
    uint64_t pos() override;
    // By name, not through the handle; all ones when the file cannot be examined.
    uint64_t size() override;
    bool open(uint32_t mode) override;
    bool seek(uint64_t position) override;
    uint64_t read(void* destination, uint64_t maxLength) override;
    uint64_t write(const void* source, uint64_t length) override;
    void close() override;
    bool isOpen() const { return fileHandle != kInvalidHandle; }

  private:
    static constexpr intptr_t kInvalidHandle = -1;  // INVALID_HANDLE_VALUE, or fd -1

    std::filesystem::path fileName;  // wide on Windows, narrow on POSIX
    uint32_t openMode = 0;
    intptr_t fileHandle = kInvalidHandle;
};

#endif  // VELMORA_COMMON_FILE_ENGINE_H_
