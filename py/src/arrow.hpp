// A small, self-contained export of record batches through the Arrow C data and C
// stream interfaces. Column buffers are moved in from the metadata buffers and shared
// (not copied) by every exported array and stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/metadata.hpp"

extern "C" {

// The Arrow C data interface ABI, as published by the Arrow project.
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE
}

namespace tamsu::py {

// One column: Utf8 (offsets + bytes) or Int64 (values), with a validity bitmap only
// when some row is null.
struct ArrowColumn {
  enum class Type { utf8, int64 };
  std::string name;
  Type type = Type::utf8;
  bool nullable = false;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::vector<std::uint8_t> validity_bitmap;  // empty when null_count == 0
  std::vector<std::int32_t> offsets;          // utf8
  std::string bytes;                          // utf8
  std::vector<std::int64_t> values;           // int64
};

struct ArrowBatch {
  std::vector<ArrowColumn> columns;
  std::int64_t rows = 0;
};

ArrowColumn string_array_from_buffers(std::string name, StringColumnBuffers&& column);
ArrowColumn nullable_string_array_from_buffers(std::string name,
                                               NullableStringColumnBuffers&& column);
ArrowColumn int64_array_from_values(std::string name, std::vector<std::int64_t>&& values);
// Fails (returns nullopt) when a value exceeds the Int64 range.
std::optional<ArrowColumn> optional_usize_to_i64_array(std::string name,
                                                       const OptionalIndexColumn& values);

// Checks that every column has the batch's length; the error text otherwise.
std::optional<std::string> validate_batch(const ArrowBatch& batch);

// A stream that yields the batch once (as one struct array) and then ends. The caller
// owns the returned stream and must call its release callback.
ArrowArrayStream* export_batch_stream(std::shared_ptr<const ArrowBatch> batch);

}  // namespace tamsu::py
