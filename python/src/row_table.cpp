/*
 * Gathers rows in one block of packed, fixed-size records and turns that block into a NumPy
 * structured array without a second copy of the table. The constructor settles the offsets and
 * allocates, put() writes one record, and finish() merges the workers' text tables, rewrites the
 * records in place and gives the block to NumPy. put() takes no lock: threads must use different
 * row indices and different worker numbers. Call finish() once, after the last put().
 */
#include "row_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>

namespace py = pybind11;

namespace cbpy {

namespace {

using cb::sweep::Cell;

// Both std::int64_t and double take 8 bytes, so finish() can move either kind with the same copy.
constexpr std::size_t kNumberSize = 8;
using Code = std::uint32_t;

// Rows are packed, so a number after a 4-byte text code may sit at an unaligned address; memcpy is
// valid there where a cast pointer would not be.
template <class T>
void store(std::byte* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

template <class T>
T load(const std::byte* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The code points of a text as Python decodes it (bytes that are not UTF-8
// through surrogateescape, as the package reads the files' texts).
std::vector<std::uint32_t> code_points(const std::string& text) {
  const py::object decoded = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
  if (!decoded) throw py::error_already_set();
  // Counts code points, not bytes: "é" is two bytes in UTF-8 but has length 1, and NumPy's widths
  // count the same way.
  const Py_ssize_t length = PyUnicode_GetLength(decoded.ptr());
  std::vector<std::uint32_t> points(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i)
    points[static_cast<std::size_t>(i)] = PyUnicode_ReadChar(decoded.ptr(), i);
  return points;
}

}  // namespace

RowTable::RowTable(const std::vector<std::string>& varied, const std::vector<bool>& integer,
                   std::span<const cb::sweep::Column> columns, std::uint64_t count,
                   unsigned workers)
    : count_(count) {
  // The order of these add() calls is the order in which put() fills the fields: index, varied
  // values, columns.
  add("index", Type::kInteger);
  for (std::size_t i = 0; i < varied.size(); ++i)
    add(varied[i], integer[i] ? Type::kInteger : Type::kReal);
  for (const cb::sweep::Column& column : columns) {
    // An integer column with empty cells reads as reals, NaN where empty.
    const Type type = column.kind == Cell::Kind::kText                              ? Type::kText
                      : column.kind == Cell::Kind::kInteger && !column.can_be_empty ? Type::kInteger
                                                                                    : Type::kReal;
    add(std::string(column.name), type);
  }
  // Must follow the last add(), which takes row_size_ as the next offset. With an index, one real
  // and one text a row is 8 + 8 + 4 + 4 = 24 bytes.
  row_size_ += sizeof(Code);  // the worker's number
  texts_.assign(std::max(workers, 1u), std::vector<Texts>(text_fields_));
  // Keeps the product on the next line from wrapping round to a block that is too small.
  if (count_ > std::numeric_limits<std::size_t>::max() / row_size_) throw std::bad_alloc();
  // malloc, because finish() resizes with realloc and the owner calls free. At least 1 byte is
  // asked for, since malloc(0) may return null without having failed.
  data_ = static_cast<std::byte*>(std::malloc(std::max<std::size_t>(count_ * row_size_, 1)));
  if (data_ == nullptr) throw std::bad_alloc();
}

// After finish() data_ is null and this does nothing.
RowTable::~RowTable() {
  std::free(data_);
}

void RowTable::add(std::string name, Type type) {
  // row_size_ and text_fields_ still hold the values before this field, which are its offset and
  // its text number; they advance only afterwards.
  fields_.push_back(
      Field{std::move(name), type, row_size_, type == Type::kText ? text_fields_ : 0});
  if (type == Type::kText) ++text_fields_;
  row_size_ += type == Type::kText ? sizeof(Code) : kNumberSize;
}

void RowTable::put(unsigned worker, std::uint64_t index, const std::vector<double>& varied,
                   const std::vector<Cell>& cells) {
  std::byte* row = data_ + index * row_size_;
  store(row + fields_[0].offset, static_cast<std::int64_t>(index));
  // Runs on through both loops, so `varied` and `cells` must match the constructor's fields in
  // number and order.
  std::size_t field = 1;
  for (double value : varied) {
    const Field& f = fields_[field++];
    if (f.type == Type::kInteger) {
      store(row + f.offset, static_cast<std::int64_t>(value));
    } else {
      store(row + f.offset, value);
    }
  }
  std::vector<Texts>& texts = texts_[worker];
  for (const Cell& cell : cells) {
    const Field& f = fields_[field++];
    switch (f.type) {
      case Type::kText: {
        Texts& known = texts[f.text];
        const std::string empty;
        // A cell that is not text is stored as the empty text in a text column.
        const std::string& value = cell.kind == Cell::Kind::kText ? cell.text : empty;
        // A new text gets the next position in `values` as its code; a known one keeps its code.
        // The texts "a", "b", "a" give 0, 1, 0.
        const auto [at, added] =
            known.codes.try_emplace(value, static_cast<Code>(known.values.size()));
        if (added) known.values.push_back(value);
        store(row + f.offset, at->second);
        break;
      }
      case Type::kInteger:
        store(row + f.offset, cell.integer);
        break;
      case Type::kReal:
        // Integers are widened to double here, and an empty cell becomes NaN.
        store(row + f.offset, cell.kind == Cell::Kind::kReal ? cell.real
                              : cell.kind == Cell::Kind::kInteger
                                  ? static_cast<double>(cell.integer)
                                  : std::nan(""));
        break;
    }
  }
  // Codes mean something only in the table of the worker that made them, so the row records which
  // one that was.
  store(row + row_size_ - sizeof(Code), static_cast<Code>(worker));
}

py::array RowTable::finish() {
  // Every text once, as code points; each text field as wide as its longest
  // text (at least 1), as NumPy's U; and for each worker's code the text.
  std::vector<std::vector<std::vector<std::uint32_t>>> points(text_fields_);
  std::vector<std::size_t> widths(text_fields_, 1);
  std::vector<std::vector<std::vector<std::size_t>>> global(texts_.size());
  for (std::size_t t = 0; t < text_fields_; ++t) {
    std::map<std::string, std::size_t> seen;
    for (std::size_t w = 0; w < texts_.size(); ++w) {
      // Added even if this worker has no texts for the field, so that global[w][t] keeps its
      // index.
      global[w].emplace_back();
      for (const std::string& value : texts_[w][t].values) {
        // Merges equal texts of different workers. With "a", "b" from worker 0 and "b", "c" from
        // worker 1, points holds a, b, c and the code maps are {0, 1} and {1, 2}.
        const auto [at, added] = seen.try_emplace(value, points[t].size());
        if (added) {
          points[t].push_back(code_points(value));
          widths[t] = std::max(widths[t], points[t].back().size());
        }
        global[w].back().push_back(at->second);
      }
    }
  }
  py::list layout;
  std::vector<std::size_t> offsets;
  std::size_t size = 0;
  for (const Field& f : fields_) {
    // Offsets are packed without padding, as NumPy lays out a dtype made from such a list; `size`
    // must equal its item size.
    offsets.push_back(size);
    if (f.type == Type::kText) {
      layout.append(py::make_tuple(f.name, "U" + std::to_string(widths[f.text])));
      size += widths[f.text] * sizeof(std::uint32_t);
    } else {
      layout.append(py::make_tuple(f.name, f.type == Type::kInteger ? "i8" : "f8"));
      size += kNumberSize;
    }
  }
  const py::dtype dtype = py::module_::import("numpy").attr("dtype")(layout);

  // Each row moves to its place in the array's layout within the same
  // block: from the last row back when rows grow (the block grown first, a
  // large one by remapping its pages), from the first on when they shrink
  // (the block shrunk after), so memory holds about one table.
  const auto convert = [&](std::uint64_t i, std::vector<std::byte>& row) {
    // The row is copied aside first because its old and new places may overlap.
    std::memcpy(row.data(), data_ + i * row_size_, row_size_);
    const auto worker = load<Code>(row.data() + row_size_ - sizeof(Code));
    std::byte* out = data_ + i * size;
    for (std::size_t k = 0; k < fields_.size(); ++k) {
      const Field& f = fields_[k];
      if (f.type != Type::kText) {
        std::memcpy(out + offsets[k], row.data() + f.offset, kNumberSize);
        continue;
      }
      const std::size_t text = global[worker][f.text][load<Code>(row.data() + f.offset)];
      const std::vector<std::uint32_t>& value = points[f.text][text];
      std::byte* cell = out + offsets[k];
      // NumPy pads shorter texts with zeros; without this, bytes of old rows would show up after
      // the text.
      std::memset(cell, 0, widths[f.text] * sizeof(std::uint32_t));
      if (!value.empty()) std::memcpy(cell, value.data(), value.size() * sizeof(std::uint32_t));
    }
  };
  const auto resize = [&] {
    auto* resized =
        static_cast<std::byte*>(std::realloc(data_, std::max<std::size_t>(count_ * size, 1)));
    // When realloc fails the old block stays valid and still belongs to the table, whose
    // destructor frees it.
    if (resized == nullptr) throw std::bad_alloc();
    data_ = resized;
  };
  std::vector<std::byte> row(row_size_);
  if (size > row_size_) {
    resize();
    // With rows growing from 24 to 40 bytes, row 1 moves to bytes 40 to 79, over the old row 2 at
    // 48 to 71, which has already moved. The test before the decrement lets the unsigned index
    // stop at 0.
    for (std::uint64_t i = count_; i-- > 0;)
      convert(i, row);
  } else {
    for (std::uint64_t i = 0; i < count_; ++i)
      convert(i, row);
    resize();
  }
  std::byte* data = data_;
  // From here the capsule owns the block, so the table must forget it or it would be freed twice.
  // The array keeps the capsule alive.
  data_ = nullptr;
  const py::capsule owner(data, [](void* p) { std::free(p); });
  return py::array(dtype, {static_cast<py::ssize_t>(count_)}, {static_cast<py::ssize_t>(size)},
                   data, owner);
}

}  // namespace cbpy
