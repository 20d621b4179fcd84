/*
 * Wraps a LogWriter as an OutputFile and turns its errno results into messages that name the file.
 * Creation either claims the first free numbered run file from first_seq on, or makes one file at
 * a given path. Flush counts the lines written, and Close flushes before it closes.
 */
#include "pelcor/output_file.h"

#include <cerrno>

#include <cstring>

namespace pelcor {

namespace {

// Example: ("cannot write", "run.csv", ENOSPC) gives "cannot write run.csv: " followed by the C
// library's text for ENOSPC.
std::string Reason(const char* what, const std::string& path, int error_number) {
  return std::string(what) + " " + path + ": " + std::strerror(error_number);
}

}  // namespace

std::unique_ptr<OutputFile> OutputFile::CreateNextFree(const std::string& prefix, std::string_view extension,
                                                       int first_seq, std::string* error) {
  const auto name_for = [&](int seq) { return RunFileName(prefix, seq, extension); };
  std::unique_ptr<LogWriter> writer;
  LogWriter::Slot slot;
  const int result = LogWriter::CreateNextFree(name_for, first_seq, kLastRunNumber, &writer, &slot);
  // EEXIST here means every number from first_seq up to kLastRunNumber was tried and found taken;
  // the message names the first candidate.
  if (result == EEXIST) {
    *error = "cannot create " + name_for(first_seq) + ": every number up to " +
             std::to_string(kLastRunNumber) + " is taken";
    return nullptr;
  }
  if (result != 0) {
    *error = Reason("cannot create", slot.path, result);
    return nullptr;
  }
  // slot.seq is the number actually claimed, which may lie past first_seq.
  return std::unique_ptr<OutputFile>(new OutputFile(std::move(writer), slot.seq));
}

std::unique_ptr<OutputFile> OutputFile::CreateNew(const std::string& path, std::string* error) {
  std::unique_ptr<LogWriter> writer;
  if (const int result = LogWriter::CreateNew(path, &writer); result != 0) {
    *error = Reason("cannot create", path, result);
    return nullptr;
  }
  // A file made at a given path has no run number, so it gets 0.
  return std::unique_ptr<OutputFile>(new OutputFile(std::move(writer), 0));
}

bool OutputFile::Flush(std::string* error) {
  const LogWriter::FlushResult result = writer_->Flush();
  // Lines the writer reports as written are counted before the error check, so a flush that fails
  // partway still adds them.
  lines_held_ += result.lines_written;
  if (result.error != 0) {
    *error = Reason("cannot write", path(), result.error);
    return false;
  }
  return true;
}

bool OutputFile::Close(std::string* error) {
  if (!Flush(error)) {
    (void)writer_->Close();  // the flush's failure is the one to report
    return false;
  }
  if (const int result = writer_->Close(); result != 0) {
    *error = Reason("cannot write", path(), result);
    return false;
  }
  return true;
}

}  // namespace pelcor
