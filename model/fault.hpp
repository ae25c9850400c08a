#pragma once
// How a run ends early. Faults are raised where they arise and carried to the
// entry point, which closes the files and reports them; the model itself never
// handles one.

#include <cstdint>

namespace cb {

// Fault codes of the run (the exit status of a fatal error).
enum FaultCode : int {
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kDiskFull = 101,
  kBadNumber = 106,
  kWriteProtected = 150,
  kWriteFault = 160,
  kReadFault = 161,
  kGeneralFailure = 162,
  kDivisionByZero = 200,
  kRealOverflow = 205,
  kInvalidLogarithm = 207,
};

// The place of a fault: which routine (`site`) and which operation in it
// (`operation`). Both are fixed numbers, so a report is the same on every run.
enum class Site : std::uint16_t {
  kNone = 0x0000,
  kMachineEpsilon = 0x1001,
  kBalance = 0x1002,
  kScan = 0x1003,
  kSolve = 0x1004,
  kRootFinder = 0x1005,
  kRates = 0x1006,
  kInitCellState = 0x2001,
  kDataFile = 0x2002,
  kResultsFile = 0x2003,
  kStepping = 0x2004,
  kTrajectoryRow = 0x2005,
  kFluxTables = 0x2006,
};

enum class Operation : std::uint16_t {
  kAdd = 0x0001,
  kSubtract = 0x0002,
  kMultiply = 0x0003,
  kDivide = 0x0004,
  kExp = 0x0005,
  kLn = 0x0006,
  kOpen = 0x0010,
  kCreate = 0x0011,
  kRead = 0x0012,
  kWrite = 0x0013,
  kClose = 0x0014,
  kNumberSyntax = 0x0015,
};

struct RunFault {
  int code;
  Site site;
  Operation operation;
};

// The routine currently computing, recorded so that an arithmetic fault can
// name its place. One per thread, so parallel runs keep their own. It is
// kept here rather than passed along: every checked operation would need it
// as an argument, and the routines set it once on entry. The fast paths
// (the scan and the balance in flagged doubles) set none: only a checked
// evaluation, the one that can raise, runs under a site.
inline thread_local Site current_site = Site::kNone;

class SiteScope {
 public:
  explicit SiteScope(Site site) : saved_(current_site) { current_site = site; }
  ~SiteScope() { current_site = saved_; }
  SiteScope(const SiteScope&) = delete;
  SiteScope& operator=(const SiteScope&) = delete;

 private:
  Site saved_;
};

[[noreturn]] void raise_fault(int code, Operation operation);
[[noreturn]] void raise_fault_at(int code, Site site, Operation operation);

}  // namespace cb
