#include "row_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace py = pybind11;

namespace cbpy {

namespace {

using cb::sweep::Cell;

constexpr std::size_t kNumberSize = 8;
constexpr std::size_t kCodeSize = sizeof(std::uint32_t);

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
// through surrogateescape, as the old CSV reader did).
std::vector<std::uint32_t> code_points(const std::string& text) {
  const py::object decoded = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
  if (!decoded) throw py::error_already_set();
  const Py_ssize_t length = PyUnicode_GetLength(decoded.ptr());
  std::vector<std::uint32_t> points(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i)
    points[static_cast<std::size_t>(i)] = PyUnicode_ReadChar(decoded.ptr(), i);
  return points;
}

}  // namespace

RowTable::RowTable(const std::vector<std::string>& varied, const std::vector<bool>& integer,
                   std::span<const cb::sweep::Column> columns, std::uint64_t count)
    : count_(count) {
  add("index", Type::kInteger);
  for (std::size_t i = 0; i < varied.size(); ++i)
    add(varied[i], integer[i] ? Type::kInteger : Type::kReal);
  for (const cb::sweep::Column& column : columns) {
    // An integer column with empty cells reads as reals, NaN where empty.
    const Type type = column.kind == Cell::Kind::kText                              ? Type::kText
                      : column.kind == Cell::Kind::kInteger && !column.can_be_empty ? Type::kInteger
                                                                                    : Type::kReal;
    add(column.name, type);
  }
  if (count_ > std::numeric_limits<std::size_t>::max() / std::max<std::size_t>(row_size_, 1))
    throw std::bad_alloc();
  data_ = static_cast<std::byte*>(std::malloc(std::max<std::size_t>(count_ * row_size_, 1)));
  if (data_ == nullptr) throw std::bad_alloc();
}

RowTable::~RowTable() {
  std::free(data_);
}

void RowTable::add(std::string name, Type type) {
  const std::size_t text = type == Type::kText ? texts_.size() : 0;
  if (type == Type::kText) texts_.emplace_back();
  fields_.push_back(Field{std::move(name), type, row_size_, text});
  row_size_ += type == Type::kText ? kCodeSize : kNumberSize;
}

std::uint32_t RowTable::code(std::size_t text, const std::string& value) {
  Texts& texts = texts_[text];
  const auto [at, added] =
      texts.codes.try_emplace(value, static_cast<std::uint32_t>(texts.values.size()));
  if (added) texts.values.push_back(value);
  return at->second;
}

void RowTable::put(std::uint64_t index, const std::vector<double>& varied,
                   const std::vector<Cell>& cells) {
  std::byte* row = data_ + index * row_size_;
  store(row + fields_[0].offset, static_cast<std::int64_t>(index));
  std::size_t field = 1;
  for (double value : varied) {
    const Field& f = fields_[field++];
    if (f.type == Type::kInteger) {
      store(row + f.offset, static_cast<std::int64_t>(value));
    } else {
      store(row + f.offset, value);
    }
  }
  std::lock_guard lock(texts_mutex_);
  for (const Cell& cell : cells) {
    const Field& f = fields_[field++];
    switch (f.type) {
      case Type::kText:
        store(row + f.offset, code(f.text, cell.kind == Cell::Kind::kText ? cell.text : ""));
        break;
      case Type::kInteger:
        store(row + f.offset, cell.integer);
        break;
      case Type::kReal:
        store(row + f.offset, cell.kind == Cell::Kind::kReal ? cell.real
                              : cell.kind == Cell::Kind::kInteger
                                  ? static_cast<double>(cell.integer)
                                  : std::nan(""));
        break;
    }
  }
}

py::array RowTable::finish() {
  // Each text field as wide as its longest text (at least 1), as NumPy's U.
  std::vector<std::vector<std::vector<std::uint32_t>>> points(texts_.size());
  std::vector<std::size_t> widths(texts_.size(), 1);
  for (std::size_t t = 0; t < texts_.size(); ++t)
    for (const std::string& value : texts_[t].values) {
      points[t].push_back(code_points(value));
      widths[t] = std::max(widths[t], points[t].back().size());
    }
  py::list layout;
  std::vector<std::size_t> offsets;
  std::size_t size = 0;
  for (const Field& f : fields_) {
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

  // Widened in place from the last row back, since a row never shrinks:
  // a large block grows by remapping its pages, so memory holds one table.
  if (size > row_size_) {
    auto* grown =
        static_cast<std::byte*>(std::realloc(data_, std::max<std::size_t>(count_ * size, 1)));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
  }
  std::vector<std::byte> row(row_size_);
  for (std::uint64_t i = count_; i-- > 0;) {
    std::memcpy(row.data(), data_ + i * row_size_, row_size_);
    std::byte* out = data_ + i * size;
    for (std::size_t k = 0; k < fields_.size(); ++k) {
      const Field& f = fields_[k];
      if (f.type != Type::kText) {
        std::memcpy(out + offsets[k], row.data() + f.offset, kNumberSize);
        continue;
      }
      const std::vector<std::uint32_t>& text =
          points[f.text][load<std::uint32_t>(row.data() + f.offset)];
      std::byte* cell = out + offsets[k];
      std::memset(cell, 0, widths[f.text] * sizeof(std::uint32_t));
      if (!text.empty()) std::memcpy(cell, text.data(), text.size() * sizeof(std::uint32_t));
    }
  }
  std::byte* data = data_;
  data_ = nullptr;
  const py::capsule owner(data, [](void* p) { std::free(p); });
  return py::array(dtype, {static_cast<py::ssize_t>(count_)}, {static_cast<py::ssize_t>(size)},
                   data, owner);
}

}  // namespace cbpy
