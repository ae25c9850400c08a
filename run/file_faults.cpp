/*
 * Maps errno values to the run's fault codes, with a general failure for those not listed.
 */
#include "run/file_faults.hpp"

#include <cerrno>

#include "model/fault.hpp"

namespace cb {

int fault_code_for_errno(int error_number, FileDirection direction) {
  switch (error_number) {
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kAccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kDiskFull;
    case EROFS:
      return kWriteProtected;
    case EIO:
      // EIO alone depends on the direction; every other errno maps the same way for reading and
      // writing.
      return direction == FileDirection::kWriting ? kWriteFault : kReadFault;
    default:
      return kGeneralFailure;
  }
}

}  // namespace cb
