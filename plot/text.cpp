/*
 * Estimates the drawn width of text from tables of advance widths, and breaks or cuts text to a
 * given width with those estimates. Text is walked by UTF-8 lead byte, so a multi-byte character
 * counts once. Measuring and cutting share the same per-character widths, and wrapping measures
 * whole candidate lines.
 */
#include "plot/text.hpp"

#include <array>

namespace cbplot {

namespace {

// Advance widths of the characters from ' ' to '~', in 1/2048 em.
constexpr std::array<short, 95> kRegular = {
    651,  821,  942,  1716, 1303, 1946, 1597, 563,  799,  799,  1024, 1716, 651,  739,  651,  690,
    1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 690,  690,  1716, 1716, 1716, 1087,
    2048, 1401, 1405, 1430, 1577, 1294, 1178, 1587, 1540, 604,  604,  1343, 1141, 1767, 1532, 1612,
    1235, 1612, 1423, 1300, 1251, 1499, 1401, 2025, 1403, 1251, 1403, 799,  690,  799,  1716, 1024,
    1024, 1255, 1300, 1126, 1300, 1260, 721,  1300, 1298, 569,  569,  1186, 569,  1995, 1298, 1253,
    1300, 1300, 842,  1067, 803,  1298, 1212, 1675, 1212, 1212, 1075, 1303, 690,  1303, 1716};
constexpr std::array<short, 95> kBold = {
    713,  934,  1067, 1716, 1425, 2052, 1786, 627,  936,  936,  1071, 1716, 778,  850,  778,  748,
    1425, 1425, 1425, 1425, 1425, 1425, 1425, 1425, 1425, 1425, 819,  819,  1716, 1716, 1716, 1188,
    2048, 1585, 1561, 1503, 1700, 1399, 1399, 1681, 1714, 762,  762,  1587, 1305, 2038, 1714, 1741,
    1501, 1741, 1577, 1475, 1397, 1663, 1585, 2259, 1579, 1483, 1485, 936,  748,  936,  1716, 1024,
    1024, 1382, 1466, 1214, 1466, 1389, 891,  1466, 1458, 702,  702,  1362, 702,  2134, 1458, 1407,
    1466, 1466, 1010, 1219, 979,  1458, 1335, 1892, 1321, 1335, 1192, 1458, 748,  1458, 1716};
// Anything else: most symbols the figures use (arrows, ±, ×, −) are this wide.
constexpr double kOther = 1716;
constexpr double kEm = 2048;

// The length of the UTF-8 character that starts with `lead`.
std::size_t character_length(unsigned char lead) {
  // A stray continuation byte (0x80 to 0xBF) counts as length 1, so a walk over malformed text
  // still moves forward.
  return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// `i` must be the index of a character's first byte, below text.size(). 'A' is 65, so it reads
// entry 33: 1401 in regular.
double character_width(std::string_view text, std::size_t i, bool bold) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c >= 32 && c < 127) return (bold ? kBold : kRegular)[c - 32];
  return kOther;
}

}  // namespace

double text_width(std::string_view text, double size, bool bold) {
  double units = 0;
  for (std::size_t i = 0; i < text.size(); i += character_length(text[i]))
    units += character_width(text, i, bold);
  // "Hi" at size 10 in regular: (1540 + 569) / 2048 * 10, about 10.3.
  return units / kEm * size;
}

std::vector<std::string> wrap(std::string_view text, double width, double size) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = std::min(text.find(' ', i), text.size());
    const std::string_view word = text.substr(i, end - i);
    const std::string joined = line.empty() ? std::string(word) : line + " " + std::string(word);
    // An empty line takes its word unmeasured, which is how an overlong word gets its own line.
    // Widths here are the regular ones.
    if (!line.empty() && text_width(joined, size) > width) {
      lines.push_back(line);
      line = std::string(word);
    } else {
      line = joined;
    }
    i = end + 1;
  }
  // Empty text still gives one empty line, so callers get at least one.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

std::string fitted(std::string_view text, double width, double size, bool bold) {
  if (text_width(text, size, bold) <= width) return std::string(text);
  // May be negative for a narrow `width`; then the first character already fails and the result is
  // empty.
  const double room = width - text_width("\u2026", size, bold);
  double used = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const double w = character_width(text, end, bold) / kEm * size;
    if (used + w > room) break;
    used += w;
    end += character_length(text[end]);
  }
  if (end == 0) return "";
  // A character truncated at the end of the text can carry `end` past the size, hence the min.
  return std::string(text.substr(0, std::min(end, text.size()))) + "\u2026";
}

}  // namespace cbplot
