/*
 * Turns the outcome of a run into single lines for a person, built from the fault's site,
 * operation and code and from the notes the data file reader collected. explain_fault covers the
 * fault that ended the run and leans on fault_meaning, routine_name and bad_number_reason for its
 * wording. Two further functions cover data that ended early or reached the read limit. They only
 * build strings; printing is left to the caller.
 */
#include "run/explain.hpp"

#include <cerrno>
#include <cstdio>

#include "run/tool_data.hpp"
#include "text/quoting.hpp"

namespace cb {

namespace {

const char* routine_name(Site site) {
  switch (site) {
    case Site::kMachineEpsilon:
      return "the machine epsilon";
    case Site::kBalance:
      return "the zero-current balance";
    case Site::kScan:
      return "the potential scan";
    case Site::kSolve:
      return "the potential solve";
    case Site::kRootFinder:
      return "the root finder";
    case Site::kRates:
      return "the fluxes and rates";
    case Site::kInitCellState:
      return "the initial cell state";
    case Site::kDataFile:
      return "the data file";
    case Site::kResultsFile:
      return "the results file";
    case Site::kStepping:
      return "the time stepping";
    case Site::kTrajectoryRow:
      return "a trajectory row";
    case Site::kFluxTables:
      return "the flux tables";
    case Site::kNone:
      break;
  }
  return "the run";
}

// Why a bad token is bad, as far as can be told from the token alone.
std::string bad_number_reason(std::string_view token, bool integer) {
  if (integer) {
    // A token that reads as a real but not as an integer, such as 2.5 or 1e3, gets the hint that
    // this field takes neither point nor exponent.
    if (parse_real_token(token))
      return "is not a whole number (" + std::string(kFieldNames[kHpField].name) +
             " takes no point or exponent)";
    return "is not a whole number";
  }
  const std::size_t e = token.find_first_of("eE");
  // The search stops at the e itself only when nothing but signs, points and digits stands before
  // it. With digits in the exponent too, 1e99 is reported as out of range and 1ex as no number.
  if (e != std::string_view::npos && e > 0 && token.find_first_not_of("+-.0123456789", 0) == e) {
    const std::string_view exponent = token.substr(e + 1);
    if (!exponent.empty() && exponent.find_first_not_of("+-0123456789") == std::string::npos &&
        exponent.find_first_of("0123456789") != std::string::npos)
      return "is beyond the range of the reals (about 1.7e38, exponents -63 to 63)";
  }
  // Digits with at most one point and a sign only in front are well formed, so the size must be
  // what was refused: 1 followed by 40 zeros lands here, 1-2 does not.
  if (!token.empty() && token.find_first_not_of("+-.0123456789") == std::string::npos &&
      token.find_first_of("0123456789") != std::string::npos &&
      token.find_first_of("+-", 1) == std::string::npos && token.find('.') == token.rfind('.'))
    return "is beyond the range of the reals (about 1.7e38)";
  return "is not a number";
}

}  // namespace

std::string fault_meaning(int code) {
  switch (code) {
    case kFileNotFound:
      return "no such file";
    case kPathNotFound:
      return "path not found";
    case kTooManyOpenFiles:
      return "too many open files";
    case kAccessDenied:
      return "access denied";
    case kDiskFull:
      return "disk full";
    case kBadNumber:
      return "a bad number in the data file";
    case kWriteProtected:
      return "read-only file system";
    case kWriteFault:
      return "write fault";
    case kReadFault:
      return "read fault";
    case kGeneralFailure:
      return "file failure";
    case kDivisionByZero:
      return "division by zero";
    case kRealOverflow:
      return "a real result beyond about 1.7e38";
    case kInvalidLogarithm:
      return "the logarithm of zero or a negative number";
    default:
      return "fault " + std::to_string(code);
  }
}

std::string explain_fault(const RunOutcome& outcome, std::string_view data_name,
                          std::string_view results_name) {
  // An empty string tells the caller to print nothing; a run that ended in another way has no
  // fault to explain.
  if (outcome.end.kind != RunEndKind::kFatalError) return "";
  const RunFault& fault = outcome.end.fault;
  const DataFileNotes& notes = outcome.data_notes;
  const std::string data(data_name);
  const std::string results(results_name);

  if (fault.site == Site::kDataFile) {
    if (fault.code == kBadNumber && notes.bad_value > 0) {
      // kHpField counts from 0 and bad_value from 1, hence the added one; this is the value read
      // by read_integer.
      const bool integer = notes.bad_value == kHpField + 1;
      return data + " line " + std::to_string(notes.bad_line) + ", value " +
             std::to_string(notes.bad_value) + " (" +
             std::string(data_value_name(notes.bad_value)) + "): " + quoted_word(notes.bad_token) +
             " " + bad_number_reason(notes.bad_token, integer);
    }
    // This must come before the operation is looked at: a directory is kept as a failed open with
    // the access-denied code and would be explained as that.
    if (notes.is_directory) return data + ": is a directory, not a data file";
    if (fault.operation == Operation::kOpen) {
      switch (fault.code) {
        case kFileNotFound:
          return data + ": no such file";
        case kPathNotFound:
          return data + ": a folder on its path does not exist";
        case kAccessDenied:
          return data + ": access denied (it cannot be read)";
        default:
          return data + ": cannot be opened: " + fault_meaning(fault.code);
      }
    }
    return data + ": cannot be read: " + fault_meaning(fault.code);
  }
  if (fault.site == Site::kResultsFile) {
    switch (fault.operation) {
      case Operation::kCreate:
        // When creating, a missing file is no obstacle, so both not-found codes point to the path.
        if (fault.code == kPathNotFound || fault.code == kFileNotFound)
          return results + ": cannot be created: a folder on its path does not exist";
        if (fault.code == kAccessDenied)
          return results + ": cannot be created or emptied: access denied";
        return results + ": cannot be created: " + fault_meaning(fault.code);
      case Operation::kClose:
        return results + ": cannot be closed: " + fault_meaning(fault.code) +
               "; it holds what was written before";
      default:
        return results + ": cannot be written: " + fault_meaning(fault.code) +
               "; it holds what was written before";
    }
  }
  // Faults outside the two files have no line or value to point at, so the routine is named
  // instead.
  return "the run stopped: " + fault_meaning(fault.code) + " in " + routine_name(fault.site) +
         "; " + results + " holds what was written before";
}

std::string explain_missing_values(const DataFileNotes& notes, std::string_view data_name) {
  if (notes.first_missing == 0) return "";
  const std::string count = std::to_string(kFieldCount);
  const std::string last(data_value_name(kFieldCount));
  // Once the data has ended, later reads find nothing either, so the range runs to the last value:
  // with 25 values and first_missing at 20 it says values 20 to 25. The last one alone takes the
  // singular.
  std::string values = notes.first_missing == kFieldCount
                           ? "value " + count + " (" + last + ") was"
                           : "values " + std::to_string(notes.first_missing) + " to " + count +
                                 " (" + std::string(data_value_name(notes.first_missing)) + " to " +
                                 last + ") were";
  return "warning: " + std::string(data_name) +
         (notes.ctrl_z ? ": a Ctrl-Z ends the data early: " : ": the file ends early: ") + values +
         " read as 0 (are all " + count + " values on one line, or is header line 2 left out?)";
}

std::string explain_over_limit(std::string_view data_name) {
  // The shift by 20 turns bytes into units of 1048576, rounding down.
  return std::string(data_name) + ": is over " + std::to_string(kToolInputLimit >> 20) +
         " MB before its " + std::to_string(kFieldCount) + " values end, too large for a data file";
}

}  // namespace cb
