#pragma once
// A sweep's rows as one NumPy structured array, filled by the worker threads
// without the GIL: numbers go to their place in the row, texts are kept once
// each and the rows hold their codes until the end, when every row is
// widened in place to the array's layout. So the rows cost little more than
// the array itself, and no text is formed for a number.

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sweep/csv.hpp"

namespace cbpy {

class RowTable {
 public:
  // The columns: the index, the varied fields (`integer` for hp) and then
  // `columns`, for `count` rows filled by up to `workers` threads.
  RowTable(const std::vector<std::string>& varied, const std::vector<bool>& integer,
           std::span<const cb::sweep::Column> columns, std::uint64_t count, unsigned workers);
  ~RowTable();
  RowTable(const RowTable&) = delete;
  RowTable& operator=(const RowTable&) = delete;

  // Fills row `index` from worker `worker`; rows of different indices may
  // be filled at once, by different workers.
  void put(unsigned worker, std::uint64_t index, const std::vector<double>& varied,
           const std::vector<cb::sweep::Cell>& cells);

  // The array, every row filled. With the GIL held; the table is empty after.
  pybind11::array finish();

 private:
  enum class Type { kInteger, kReal, kText };
  struct Field {
    std::string name;
    Type type;
    std::size_t offset;  // in a row as it is filled
    std::size_t text;    // which text field, for kText
  };
  struct Texts {
    std::unordered_map<std::string, std::uint32_t> codes;
    std::vector<std::string> values;
  };

  void add(std::string name, Type type);

  std::vector<Field> fields_;
  std::size_t text_fields_ = 0;
  std::size_t row_size_ = 0;  // bytes of a row as it is filled, its worker's number last
  std::uint64_t count_;
  std::byte* data_ = nullptr;
  // Each worker's texts, [worker][text field], so that no worker waits on another.
  std::vector<std::vector<Texts>> texts_;
};

}  // namespace cbpy
