// The platform's file errors as fault codes, and the results file keeping a
// failed write until the next check.
#include <gtest/gtest.h>

#include <cerrno>

#include "run/file_faults.hpp"
#include "run/results_file.hpp"
#include "test_support.hpp"

namespace {

using cb::FileDirection;

// EIO is the one error listed for both directions, 160 for a failed write and 161 for a failed
// read, so the direction has to reach the mapping.
TEST(FileFaults, ErrnoTable) {
  struct {
    int error_number;
    FileDirection direction;
    int code;
  } cases[] = {
      {ENOENT, FileDirection::kReading, 2},   {ENOTDIR, FileDirection::kReading, 3},
      {EMFILE, FileDirection::kReading, 4},   {ENFILE, FileDirection::kWriting, 4},
      {EACCES, FileDirection::kWriting, 5},   {EPERM, FileDirection::kWriting, 5},
      {EISDIR, FileDirection::kWriting, 5},   {ENOSPC, FileDirection::kWriting, 101},
      {EDQUOT, FileDirection::kWriting, 101}, {EFBIG, FileDirection::kWriting, 101},
      {EROFS, FileDirection::kWriting, 150},  {EIO, FileDirection::kWriting, 160},
      {EIO, FileDirection::kReading, 161},    {EBADF, FileDirection::kReading, 162},
      {ENXIO, FileDirection::kWriting, 162},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cb::fault_code_for_errno(c.error_number, c.direction), c.code) << c.error_number;
  }
}

TEST(ResultsFile, FullDiskFaultsAtTheCheckAfterTheFlush) {
  cb::ResultsFile out;
  // Linux opens /dev/full without complaint and refuses the writes with ENOSPC, so the check right
  // after create passes.
  out.create("/dev/full");
  out.check();
  out.write_line("a line that only fails when written out");
  out.check();  // still buffered
  // Closing flushes the buffered line and so meets the full disk. The fault is stored, not thrown,
  // and the next check throws it.
  out.close();
  EXPECT_EQ(out.pending_fault(), cb::kDiskFull);
  EXPECT_THROW(out.check(), cb::RunFault);
}

TEST(ResultsFile, FolderInPlaceOfTheFile) {
  cbtest::TempFolder folder;
  cb::ResultsFile out;
  // A folder cannot be opened for writing (EISDIR). As in close, the failure waits in
  // pending_fault.
  out.create(folder.path().c_str());
  EXPECT_EQ(out.pending_fault(), cb::kAccessDenied);
}

}  // namespace
