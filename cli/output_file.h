// The files a log run writes: numbered names that never overwrite an existing file, buffered lines
// of already encoded bytes ended by CR LF, and write errors that name the file and the reason.
//
// Everything the logger needs from the file system passes through this one class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pelcor::cli {

// "001" .. "999", then "1000", ...
std::string SequenceText(int seq);

class OutputFile {
 public:
  // Creates `prefix` + "_" + SequenceText(n) + `extension` for the first n >= `first_seq` whose
  // file does not exist yet; an existing file is never opened. On failure returns null with a
  // one-line reason (naming the file) in *error.
  static std::unique_ptr<OutputFile> CreateNextFree(const std::string& prefix, std::string_view extension,
                                                    int first_seq, std::string* error);
  // Creates `path`, which must not exist yet.
  static std::unique_ptr<OutputFile> CreateNew(const std::string& path, std::string* error);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& path() const { return path_; }
  int seq() const { return seq_; }
  // Lines written (flushed or buffered) since the file was created.
  uint64_t lines() const { return lines_; }

  // Buffers `encoded` + CR LF.
  void AppendLine(std::string_view encoded);
  // Hands the buffered lines to the operating system. On failure the file is cut back to its last
  // complete line and *error names the file and the reason; the file takes no more lines.
  bool Flush(std::string* error);
  // Flushes and closes.
  bool Close(std::string* error);

 private:
  OutputFile(int fd, std::string path, int seq);
  int fd_ = -1;
  std::string path_;
  int seq_ = 0;
  uint64_t lines_ = 0;
  uint64_t flushed_bytes_ = 0;
  bool failed_ = false;
  std::string buffer_;
};

}  // namespace pelcor::cli
