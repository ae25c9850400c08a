#pragma once
// The fingerprint of a sweep: what defines its rows, kept in a file beside
// the CSV (results.csv.sweep) so that a resume or a merge can tell whether
// rows belong to the same sweep, and say what changed when they do not.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cb::sweep {

// SHA-256, for the digests of the files a sweep reads.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  std::string hex_digest();  // ends the hash

 private:
  void block(const unsigned char* data);
  std::uint32_t state_[8];
  unsigned char pending_[64];
  std::size_t pending_size_ = 0;
  std::uint64_t length_ = 0;
};

std::string sha256_hex(std::string_view bytes);

struct CaseEntry {
  std::string name;
  // The digest of the bytes the simulator's reader takes from its data file,
  // or a word for a file that is not read ahead: "unread".
  std::string digest;
};

struct Fingerprint {
  std::string version;  // of the program that wrote the rows
  std::string columns;  // the CSV header line
  std::uint64_t variants = 0;
  std::uint64_t shard = 1, shards = 1;  // slice K of N, K from 1
  bool cases = false;
  // A grid: digests of the base file's bytes as read and of the
  // description, and every axis as a description line.
  std::string base, description;
  std::vector<std::string> axes;
  // Case folders, in index order.
  std::vector<CaseEntry> case_list;
};

std::string fingerprint_path(const std::string& csv_path);
std::string fingerprint_text(const Fingerprint& fingerprint);
// Reads a fingerprint file's text; nothing on success, else the reason.
std::optional<std::string> parse_fingerprint(std::string_view text, Fingerprint& out);

// What tells the sweep that wrote `old` from `now`, one phrase per
// difference; empty when they are the same sweep. The slice is compared
// only when `compare_slice` is set.
std::vector<std::string> fingerprint_changes(const Fingerprint& old, const Fingerprint& now,
                                             bool compare_slice);

}  // namespace cb::sweep
