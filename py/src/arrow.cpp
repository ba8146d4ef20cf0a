/*
 * Exports an in-memory ArrowBatch through the Arrow C data interface. The schema is a struct
 * ("+s") with one child per column, utf8 ("u") or int64 ("l"), and the array is a struct whose
 * children point straight into the column vectors. Each exported schema or array keeps its
 * strings, buffer pointer lists and children in private data that its release callback frees, and
 * each array also holds a shared_ptr to the batch so the column memory outlives the consumer's
 * use. export_batch_stream wraps a batch in an ArrowArrayStream that yields it once and then the
 * end marker.
 */
#include "py/arrow.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include "py/python.hpp"

namespace tamsu::py {

namespace {

// Bit i%8 of byte i/8, least significant bit first: valid {1, 0, 1} packs to one byte 0b101 = 5,
// and nine values take two bytes.
std::vector<std::uint8_t> pack_validity(const std::vector<std::uint8_t>& valid) {
  std::vector<std::uint8_t> bitmap((valid.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (valid[i]) bitmap[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return bitmap;
}

// Building an export may run out of memory half way; until an object is handed over,
// these owners release and free whatever was built.
template <class T>
struct ReleaseAndDelete {
  void operator()(T* object) const noexcept {
    // A value-initialized struct that was never filled has a null release, so only its memory is
    // freed.
    if (object->release != nullptr) object->release(object);
    delete object;
  }
};
template <class T>
using OwnedExport = std::unique_ptr<T, ReleaseAndDelete<T>>;

// Moves built children into raw pointers owned by a private struct; the reservation is
// made first, so the handover itself cannot fail.
template <class T>
std::vector<T*> hand_over(std::vector<OwnedExport<T>>& children) {
  std::vector<T*> raw;
  raw.reserve(children.size());
  for (auto& child : children) raw.push_back(child.release());
  return raw;
}

// ---- schema export ----

struct SchemaPrivate {
  std::string format;
  std::string name;
  std::vector<ArrowSchema*> children;
};

// Children are released and deleted before the private data, and the strings that format and name
// point at go with that private data; a null release marks the struct as released.
void release_schema(ArrowSchema* schema) {
  auto* owned = static_cast<SchemaPrivate*>(schema->private_data);
  for (ArrowSchema* child : owned->children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete owned;
  schema->release = nullptr;
}

void fill_schema(ArrowSchema* out, const char* format, const std::string& name, std::int64_t flags,
                 std::vector<OwnedExport<ArrowSchema>> children) {
  // If this allocation throws, the children are still held by their OwnedExport owners and get
  // released; nothing after hand_over can throw.
  auto owned = std::make_unique<SchemaPrivate>(SchemaPrivate{format, name, {}});
  owned->children = hand_over(children);
  // These pointers stay valid because the SchemaPrivate lives on the heap and is never moved once
  // built.
  out->format = owned->format.c_str();
  out->name = owned->name.c_str();
  out->metadata = nullptr;
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(owned->children.size());
  out->children = owned->children.empty() ? nullptr : owned->children.data();
  out->dictionary = nullptr;
  out->release = release_schema;
  out->private_data = owned.release();
}

void export_batch_schema(const ArrowBatch& batch, ArrowSchema* out) {
  std::vector<OwnedExport<ArrowSchema>> children;
  children.reserve(batch.columns.size());
  for (const ArrowColumn& column : batch.columns) {
    OwnedExport<ArrowSchema> child(new ArrowSchema{});
    // Each child is fully filled before the parent exists; only nullable columns get
    // ARROW_FLAG_NULLABLE.
    fill_schema(child.get(), column.type == ArrowColumn::Type::utf8 ? "u" : "l", column.name,
                column.nullable ? ARROW_FLAG_NULLABLE : 0, {});
    children.push_back(std::move(child));
  }
  fill_schema(out, "+s", "", 0, std::move(children));
}

// ---- array export ----

// Keeps the batch alive for as long as any exported array refers to its buffers.
struct ArrayPrivate {
  std::shared_ptr<const ArrowBatch> batch;
  // out->buffers points at this vector's storage, so the pointer list has to live here rather than
  // in a local.
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
};

void release_array(ArrowArray* array) {
  auto* owned = static_cast<ArrayPrivate*>(array->private_data);
  for (ArrowArray* child : owned->children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete owned;
  array->release = nullptr;
}

void fill_array(ArrowArray* out, std::shared_ptr<const ArrowBatch> batch, std::int64_t length,
                std::int64_t null_count, std::vector<const void*> buffers,
                std::vector<OwnedExport<ArrowArray>> children) {
  auto owned = std::make_unique<ArrayPrivate>(ArrayPrivate{std::move(batch), std::move(buffers), {}});
  owned->children = hand_over(children);
  out->length = length;
  out->null_count = null_count;
  out->offset = 0;
  out->n_buffers = static_cast<std::int64_t>(owned->buffers.size());
  out->n_children = static_cast<std::int64_t>(owned->children.size());
  out->buffers = owned->buffers.data();
  out->children = owned->children.empty() ? nullptr : owned->children.data();
  out->dictionary = nullptr;
  out->release = release_array;
  out->private_data = owned.release();
}

void export_batch_array(const std::shared_ptr<const ArrowBatch>& batch, ArrowArray* out) {
  std::vector<OwnedExport<ArrowArray>> children;
  children.reserve(batch->columns.size());
  for (const ArrowColumn& column : batch->columns) {
    // A null validity buffer is allowed when the null count is zero, which is the only case this
    // picks it.
    const void* validity = column.null_count > 0 ? column.validity_bitmap.data() : nullptr;
    std::vector<const void*> buffers;
    if (column.type == ArrowColumn::Type::utf8) {
      // The three buffers of a utf8 array: validity, offsets, then the character bytes.
      buffers = {validity, column.offsets.data(), column.bytes.data()};
    } else {
      // A zero-length vector may hold no allocation; consumers want a real pointer.
      static const std::int64_t kNoValues[1] = {0};
      buffers = {validity, column.values.empty() ? kNoValues : column.values.data()};
    }
    OwnedExport<ArrowArray> child(new ArrowArray{});
    // Every child holds its own reference to the batch, so a child moved out and released on its
    // own still keeps the column buffers alive.
    fill_array(child.get(), batch, column.length, column.null_count, std::move(buffers), {});
    children.push_back(std::move(child));
  }
  // The struct parent has a single null validity buffer, the batch's row count and no nulls.
  fill_array(out, batch, batch->rows, 0, {nullptr}, std::move(children));
}

// ---- stream export ----

struct StreamPrivate {
  std::shared_ptr<const ArrowBatch> batch;
  bool emitted = false;
  std::string last_error;  // of the last failed callback, empty otherwise
};

// The stream callbacks are called from C (any Arrow consumer): no exception may leave
// them. A failure is reported as an errno code, with its text kept for get_last_error.
template <class Body>
int run_stream_callback(StreamPrivate& state, Body&& body) noexcept {
  InterpreterLockSpan holding_the_lock;
  try {
    body();
    state.last_error.clear();
    return 0;
  } catch (const std::bad_alloc&) {
    state.last_error = "out of memory while exporting Arrow metadata";
    return ENOMEM;
  } catch (const std::exception& error) {
    // Copying what() can itself throw; the inner catch keeps the exception inside this noexcept
    // function.
    try {
      state.last_error = error.what();
    } catch (...) {
      state.last_error.clear();
    }
    return EIO;
  } catch (...) {
    state.last_error.clear();
    return EIO;
  }
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto& state = *static_cast<StreamPrivate*>(stream->private_data);
  return run_stream_callback(state, [&] { export_batch_schema(*state.batch, out); });
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto& state = *static_cast<StreamPrivate*>(stream->private_data);
  return run_stream_callback(state, [&] {
    if (state.emitted) {
      // A zeroed struct has a null release, the stream's end marker; every call after the first
      // export returns 0 with it.
      std::memset(out, 0, sizeof *out);  // release == nullptr marks the end
      return;
    }
    export_batch_array(state.batch, out);
    // Set only after a successful export, so a failed export is tried again by the next get_next.
    state.emitted = true;
  });
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
  const auto& state = *static_cast<StreamPrivate*>(stream->private_data);
  return state.last_error.empty() ? nullptr : state.last_error.c_str();
}

void release_stream(ArrowArrayStream* stream) {
  delete static_cast<StreamPrivate*>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

ArrowColumn string_array_from_buffers(std::string name, StringColumnBuffers&& column) {
  ArrowColumn out;
  out.name = std::move(name);
  out.type = ArrowColumn::Type::utf8;
  out.length = static_cast<std::int64_t>(column.row_count());
  out.offsets = std::move(column.offsets);
  // An offsets buffer needs row count plus one entries, so an empty column still gets a single 0.
  if (out.offsets.empty()) out.offsets.push_back(0);
  out.bytes = std::move(column.bytes);
  return out;
}

ArrowColumn nullable_string_array_from_buffers(std::string name,
                                               NullableStringColumnBuffers&& column) {
  const std::size_t nulls = column.null_count();
  ArrowColumn out;
  out.name = std::move(name);
  out.type = ArrowColumn::Type::utf8;
  out.nullable = true;
  out.length = static_cast<std::int64_t>(column.row_count());
  out.null_count = static_cast<std::int64_t>(nulls);
  if (nulls > 0) out.validity_bitmap = pack_validity(column.validity);
  out.offsets = std::move(column.offsets);
  if (out.offsets.empty()) out.offsets.push_back(0);
  out.bytes = std::move(column.bytes);
  return out;
}

ArrowColumn int64_array_from_values(std::string name, std::vector<std::int64_t>&& values) {
  ArrowColumn out;
  out.name = std::move(name);
  out.type = ArrowColumn::Type::int64;
  out.length = static_cast<std::int64_t>(values.size());
  out.values = std::move(values);
  return out;
}

std::optional<ArrowColumn> optional_usize_to_i64_array(std::string name,
                                                       const OptionalIndexColumn& values) {
  ArrowColumn out;
  out.name = std::move(name);
  out.type = ArrowColumn::Type::int64;
  out.nullable = true;
  out.length = static_cast<std::int64_t>(values.size());
  out.values.reserve(values.size());
  std::vector<std::uint8_t> valid;
  valid.reserve(values.size());
  for (const auto& value : values) {
    // A value above the int64 maximum, such as 2^63, makes the whole column unrepresentable, so no
    // column is returned.
    if (value && *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    // Null rows still store a 0 so the values buffer has one entry per row.
    out.values.push_back(value ? static_cast<std::int64_t>(*value) : 0);
    valid.push_back(value ? 1 : 0);
    out.null_count += value ? 0 : 1;
  }
  if (out.null_count > 0) out.validity_bitmap = pack_validity(valid);
  return out;
}

std::optional<std::string> validate_batch(const ArrowBatch& batch) {
  for (const ArrowColumn& column : batch.columns) {
    if (column.length != batch.rows) {
      return "all columns in a record batch must have the same length (column " + column.name +
             " has " + std::to_string(column.length) + ", expected " +
             std::to_string(batch.rows) + ")";
    }
  }
  return std::nullopt;
}

ArrowArrayStream* export_batch_stream(std::shared_ptr<const ArrowBatch> batch) {
  // The state stays owned until handed to the stream, so it is freed if allocating the stream
  // struct throws.
  auto state = std::make_unique<StreamPrivate>(StreamPrivate{std::move(batch), false, {}});
  auto* stream = new ArrowArrayStream{};
  stream->get_schema = stream_get_schema;
  stream->get_next = stream_get_next;
  stream->get_last_error = stream_get_last_error;
  stream->release = release_stream;
  stream->private_data = state.release();
  return stream;
}

}  // namespace tamsu::py
