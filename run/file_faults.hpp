#pragma once
// The platform's file errors as the fault codes of the run.

namespace cb {

enum class FileDirection { kReading, kWriting };

int fault_code_for_errno(int error_number, FileDirection direction);

}  // namespace cb
