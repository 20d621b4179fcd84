#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pelcor::cli {

namespace {

constexpr int kMaxTries = 100000;

std::string Reason(const std::string& what, const std::string& path, int error_number) {
  return what + " " + path + ": " + std::strerror(error_number);
}

}  // namespace

std::string SequenceText(int seq) {
  std::string text = std::to_string(seq);
  if (text.size() < 3) text.insert(0, 3 - text.size(), '0');
  return text;
}

OutputFile::OutputFile(int fd, std::string path, int seq) : fd_(fd), path_(std::move(path)), seq_(seq) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) (void)::close(fd_);  // an error path already reported; nothing more to say here
}

std::unique_ptr<OutputFile> OutputFile::CreateNextFree(const std::string& prefix, std::string_view extension,
                                                       int first_seq, std::string* error) {
  for (int seq = first_seq; seq < first_seq + kMaxTries; ++seq) {
    std::string path = prefix + "_" + SequenceText(seq) + std::string(extension);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::unique_ptr<OutputFile>(new OutputFile(fd, std::move(path), seq));
    if (errno != EEXIST) {
      *error = Reason("cannot create", path, errno);
      return nullptr;
    }
  }
  *error = "cannot create " + prefix + "_NNN" + std::string(extension) + ": every number is taken";
  return nullptr;
}

std::unique_ptr<OutputFile> OutputFile::CreateNew(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = Reason("cannot create", path, errno);
    return nullptr;
  }
  return std::unique_ptr<OutputFile>(new OutputFile(fd, path, 0));
}

void OutputFile::AppendLine(std::string_view encoded) {
  buffer_.append(encoded);
  buffer_.append("\r\n");
  ++lines_;
}

bool OutputFile::Flush(std::string* error) {
  if (failed_) {
    *error = "cannot write " + path_ + ": an earlier write failed";
    return false;
  }
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      failed_ = true;
      // Only whole lines stay: a line cut by a full disk would read as a wrong interval.
      const std::size_t last_end = buffer_.rfind('\n', done == 0 ? 0 : done - 1);
      const uint64_t keep = flushed_bytes_ + (done == 0 || last_end == std::string::npos ? 0 : last_end + 1);
      (void)::ftruncate(fd_, static_cast<off_t>(keep));  // best effort: the error below is what counts
      *error = Reason("cannot write", path_, err);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  flushed_bytes_ += buffer_.size();
  buffer_.clear();
  return true;
}

bool OutputFile::Close(std::string* error) {
  const bool flushed = Flush(error);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && flushed) {
    *error = Reason("cannot close", path_, errno);
    return false;
  }
  return flushed;
}

}  // namespace pelcor::cli
