/*
 * Computes SHA-256 digests, and writes, reads back and compares the text record that ties a CSV to
 * its sweep. The hash gathers bytes into 64-byte blocks, and hex_digest ends it by feeding the
 * padding through the same update. The record is one "key value" line per fact under a fixed first
 * line; fingerprint_text and parse_fingerprint must agree on its keys and separators.
 * fingerprint_changes then turns two parsed records into phrases for the user.
 */
#include "sweep/fingerprint.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "text/quoting.hpp"

namespace cb::sweep {

namespace {

// Round i of block adds entry i, so both the values and their order decide the digests; a change
// here would make stored fingerprints stop matching.
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Rotates right. n must lie between 1 and 31, since a shift by 32 is undefined; the calls below
// use 2 to 25.
std::uint32_t rotate(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// parse_fingerprint wants exactly this first line, so changing it makes fingerprints already on
// disk unreadable.
constexpr const char* kMagic = "cellbalance-sweep fingerprint 1";

bool parse_number(std::string_view text, std::uint64_t& value) {
  // Nineteen digits at most reach 9999999999999999999, which still fits in 64 bits, so the sum
  // below cannot overflow.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Keeps a message to one readable line: of seven names it quotes five and adds " and 2 more".
std::string some_names(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 5;
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i)
    text += (i > 0 ? ", " : "") + quoted_word(names[i]);
  if (names.size() > kShown) text += " and " + std::to_string(names.size() - kShown) + " more";
  return text;
}

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
      pending_{} {}

// Mixes exactly 64 bytes into state_. The 16 input words are big-endian on any machine, and the
// unsigned sums are meant to wrap at 32 bits.
void Sha256::block(const unsigned char* data) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = std::uint32_t{data[4 * i]} << 24 | std::uint32_t{data[4 * i + 1]} << 16 |
           std::uint32_t{data[4 * i + 2]} << 8 | std::uint32_t{data[4 * i + 3]};
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t s1 = rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25);
    const std::uint32_t choice = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + choice + kRound[i] + w[i];
    const std::uint32_t s0 = rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22);
    const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + majority;
    // The order matters: each variable takes its neighbour's old value before that neighbour is
    // overwritten, and e needs d before d becomes c.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The result is added to the state from before the block, not put in its place, which chains
  // each block to those before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

// May be called with pieces of any size, and the split does not affect the digest. A first call
// with 100 bytes hashes 64 and leaves 36 pending.
void Sha256::update(std::string_view bytes) {
  length_ += bytes.size();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  while (size > 0) {
    const std::size_t take = std::min(size, sizeof pending_ - pending_size_);
    std::memcpy(pending_ + pending_size_, data, take);
    pending_size_ += take;
    data += take;
    size -= take;
    // A full block is hashed at once, so between calls pending_size_ is 0 to 63 and there is
    // always room for the next byte.
    if (pending_size_ == sizeof pending_) {
      block(pending_);
      pending_size_ = 0;
    }
  }
}

// Ends the message through update itself, which alters state_ and the pending bytes; a second
// call, or an update afterwards, would not hash the original message.
std::string Sha256::hex_digest() {
  // Taken before the padding, because update adds the padding bytes to length_ as well.
  const std::uint64_t bits = length_ * 8;
  const unsigned char one = 0x80;
  update(std::string_view(reinterpret_cast<const char*>(&one), 1));
  const unsigned char zero = 0;
  // Leaves room for the 8 length bytes at the end of a block. A 3-byte message holds 4 bytes after
  // the 0x80 and gets 52 zeros; a 60-byte one holds 61, so the zeros fill that block and run on to
  // byte 56 of the next.
  while (pending_size_ != 56)
    update(std::string_view(reinterpret_cast<const char*>(&zero), 1));
  unsigned char length[8];
  for (int i = 0; i < 8; ++i)
    length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  update(std::string_view(reinterpret_cast<const char*>(length), 8));
  std::string hex;
  char digits[9];
  for (std::uint32_t word : state_) {
    // Eight digits per word keep leading zeros, so the digest has a constant 64 characters.
    std::snprintf(digits, sizeof digits, "%08x", word);
    hex += digits;
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

std::string fingerprint_path(const std::string& csv_path) {
  return csv_path + ".sweep";
}

std::string fingerprint_text(const Fingerprint& f) {
  std::string text = std::string(kMagic) + "\n";
  text += "version " + f.version + "\n";
  text += "columns " + f.columns + "\n";
  text += "variants " + std::to_string(f.variants) + "\n";
  text += "slice " + std::to_string(f.shard) + "/" + std::to_string(f.shards) + "\n";
  // Writes either case lines or grid lines, never both, which is what the parser's last check
  // relies on. The digest precedes the name so that a name with spaces still parses.
  if (f.cases) {
    for (const CaseEntry& entry : f.case_list)
      text += "case " + entry.digest + " " + entry.name + "\n";
  } else {
    text += "base " + f.base + "\n";
    text += "description " + f.description + "\n";
    for (const std::string& axis : f.axes)
      text += "axis " + axis + "\n";
  }
  return text;
}

std::optional<std::string> parse_fingerprint(std::string_view text, Fingerprint& out) {
  out = Fingerprint{};
  std::size_t pos = 0;
  int line_number = 0;
  bool have_columns = false, have_variants = false, have_slice = false, grid = false;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    // Every line is written with an LF, so a missing one means the file was cut short and its last
    // value may be incomplete.
    if (end == std::string_view::npos) return "it is cut off inside its last line";
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    if (line_number == 1) {
      if (line != kMagic) return "it is not a sweep fingerprint";
      continue;
    }
    const std::size_t space = line.find(' ');
    // A line without a space becomes a key with an empty value, since substr up to npos takes the
    // whole line.
    const std::string_view key = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    const std::string where = "line " + std::to_string(line_number) + ": ";
    if (key == "version") {
      out.version = value;
    } else if (key == "columns") {
      out.columns = value;
      have_columns = true;
    } else if (key == "variants") {
      if (!parse_number(value, out.variants)) return where + "bad count of variants";
      have_variants = true;
    } else if (key == "slice") {
      // Both numbers are parsed before they are compared. The slice counts from 1, so "3/8" passes
      // while "0/8" and "9/8" are refused.
      const std::size_t slash = value.find('/');
      if (slash == std::string_view::npos || !parse_number(value.substr(0, slash), out.shard) ||
          !parse_number(value.substr(slash + 1), out.shards) || out.shard < 1 ||
          out.shard > out.shards)
        return where + "bad slice";
      have_slice = true;
    } else if (key == "base") {
      out.base = value;
      grid = true;
    } else if (key == "description") {
      out.description = value;
      grid = true;
    } else if (key == "axis") {
      out.axes.emplace_back(value);
      grid = true;
    } else if (key == "case") {
      const std::size_t gap = value.find(' ');
      if (gap == std::string_view::npos) return where + "bad case line";
      out.case_list.push_back(
          CaseEntry{std::string(value.substr(gap + 1)), std::string(value.substr(0, gap))});
      out.cases = true;
    } else {
      // An unknown key is refused rather than skipped, so a new kind of entry has to be added here
      // as well as in fingerprint_text.
      return where + "unknown entry " + quoted_word(key);
    }
  }
  if (line_number == 0) return "it is empty";
  if (!have_columns || !have_variants || !have_slice) return "it lacks entries";
  // Equal flags mean that lines of both kinds were found, or of neither.
  if (grid == out.cases) return "it is neither a grid nor a list of cases";
  return std::nullopt;
}

std::vector<std::string> fingerprint_changes(const Fingerprint& old, const Fingerprint& now,
                                             bool compare_slice) {
  std::vector<std::string> changes;
  if (old.version != now.version)
    changes.push_back("it was written by version " + quoted_word(old.version) + ", this is " +
                      now.version);
  if (old.cases != now.cases) {
    changes.push_back(old.cases ? "it was a sweep of case folders, this is a grid"
                                : "it was a grid, this is a sweep of case folders");
    // A grid and a set of case folders share nothing further worth comparing, so the kind is the
    // last phrase.
    return changes;
  }
  if (old.cases) {
    // Matching by name rather than by position keeps one added folder from making all those after
    // it look changed; the maps also list the names in sorted order.
    std::map<std::string, std::string> before, after;
    for (const CaseEntry& entry : old.case_list)
      before[entry.name] = entry.digest;
    for (const CaseEntry& entry : now.case_list)
      after[entry.name] = entry.digest;
    std::vector<std::string> added, removed, changed;
    for (const auto& [name, digest] : after) {
      const auto it = before.find(name);
      if (it == before.end()) {
        added.push_back(name);
      } else if (it->second != digest) {
        changed.push_back(name);
      }
    }
    for (const auto& [name, digest] : before)
      if (!after.count(name)) removed.push_back(name);
    if (!added.empty()) changes.push_back("case folders were added: " + some_names(added));
    if (!removed.empty()) changes.push_back("case folders were removed: " + some_names(removed));
    if (!changed.empty())
      changes.push_back("the data file changed in case folders " + some_names(changed));
  } else {
    if (old.base != now.base) changes.push_back("the base data file changed");
    if (old.description != now.description) changes.push_back("the sweep description changed");
  }
  // Columns and then the variant count are reported only when nothing above explains the
  // difference, since they usually follow from it.
  if (changes.empty() && old.columns != now.columns) changes.push_back("its columns differ");
  if (changes.empty() && old.variants != now.variants)
    changes.push_back("it had " + std::to_string(old.variants) + " variants, this sweep has " +
                      std::to_string(now.variants));
  if (compare_slice && (old.shard != now.shard || old.shards != now.shards))
    changes.push_back("it holds slice " + std::to_string(old.shard) + "/" +
                      std::to_string(old.shards) + ", this run is slice " +
                      std::to_string(now.shard) + "/" + std::to_string(now.shards));
  return changes;
}

}  // namespace cb::sweep
