/*
 * Turns the engine's read results into Python objects. Value buffers become NumPy arrays that
 * point straight at the engine's memory, kept alive by a small owner object. Metadata tables
 * become ArrowMetadataFrame objects that export an Arrow record batch through __arrow_c_stream__.
 * Both object kinds are instances of heap types that ready_output_types creates once; it must run
 * before any converter here and before add_arrow_frame_class. Result dictionaries are filled
 * through set_item, which consumes each new reference and stops the chain at the first failure.
 */
#include "py/output.hpp"

#include <memory>
#include <type_traits>
#include <variant>

#include "py/arrow.hpp"
#include "py/errors.hpp"
#include "py/numpy_api.hpp"

namespace tamsu::py {

namespace {

// ---- NumPy arrays over owned buffers ----

using OwnedBuffer = std::variant<LargeVector<float>, LargeVector<double>, LargeVector<std::int8_t>,
                                 LargeVector<std::int32_t>>;

// Keeps one engine buffer alive for as long as a NumPy array (or a view) uses it.
struct BufferOwnerObject {
  // buffer is heap-allocated by numpy_array_over and deleted on deallocation. The owner is set as
  // the array's base object, so it lives as long as the array or any view of it.
  PyObject_HEAD
  OwnedBuffer* buffer;
};

// Heap types, created once at import and kept for the life of the process.
PyTypeObject* g_buffer_owner_type = nullptr;
PyTypeObject* g_arrow_frame_type = nullptr;

// Instances of heap types hold a reference to their type. The type is read before freeing, and its
// reference is dropped only after the instance is gone.
void dealloc_heap_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

void buffer_owner_dealloc(PyObject* self) {
  InterpreterLockSpan holding_the_lock;
  // buffer is set to nullptr right after allocation, so an owner released before its buffer was
  // attached deletes nothing.
  delete reinterpret_cast<BufferOwnerObject*>(self)->buffer;
  dealloc_heap_instance(self);
}

PyType_Slot g_buffer_owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_owner_dealloc)},
    {0, nullptr},
};

// Instantiation from Python is disallowed, so only numpy_array_over creates these objects.
PyType_Spec g_buffer_owner_spec = {
    "tamsu._kiln._BufferOwner", sizeof(BufferOwnerObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_buffer_owner_slots,
};

template <class Vector>
PyObject* numpy_array_over(Vector&& buffer, int type_number) {
  using T = typename Vector::value_type;
  npy_intp length = static_cast<npy_intp>(buffer.size());
  // An empty buffer gets a fresh zero-length array of its own, so no owner object is needed.
  if (buffer.empty()) return PyArray_SimpleNew(1, &length, type_number);
  auto* owner = PyObject_New(BufferOwnerObject, g_buffer_owner_type);
  if (owner == nullptr) return nullptr;
  // Owned from here on, so a failed allocation below releases the object.
  owner->buffer = nullptr;
  PyRef owner_ref(reinterpret_cast<PyObject*>(owner));
  owner->buffer = new OwnedBuffer(std::move(buffer));
  // The pointer is taken from the vector now held in the variant, which stays in place until the
  // owner is deallocated.
  T* data = std::get<Vector>(*owner->buffer).data();
  npy_intp stride = sizeof(T);
  // The result is a one-dimensional, contiguous, writeable array whose stride is one element, for
  // example 4 bytes for float.
  PyRef array(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(type_number), 1, &length,
                                   &stride, data, NPY_ARRAY_WRITEABLE, nullptr));
  if (!array) return nullptr;
  // The owner reference is handed to the array, which becomes the object that keeps the buffer
  // alive.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner_ref.release()) < 0) {
    return nullptr;
  }
  return array.release();
}

template <class T>
constexpr int numpy_type_of() {
  if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
  if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
  if constexpr (std::is_same_v<T, std::int8_t>) return NPY_INT8;
  // Any type other than the three tested falls through to NPY_INT32, which covers std::int32_t.
  return NPY_INT32;
}

// The read's values as an array of their own type.
PyObject* numpy_array_over(TypedValues&& values) {
  // The element type of whichever vector the variant holds picks the NumPy type, so float values
  // give a float32 array.
  return std::visit(
      [](auto&& buffer) {
        using T = typename std::remove_cvref_t<decltype(buffer)>::value_type;
        return numpy_array_over(std::move(buffer), numpy_type_of<T>());
      },
      std::move(values));
}

// ---- ArrowMetadataFrame ----

struct ArrowFrameObject {
  PyObject_HEAD
  std::shared_ptr<const ArrowBatch>* batch;
};

void arrow_frame_dealloc(PyObject* self) {
  InterpreterLockSpan holding_the_lock;
  delete reinterpret_cast<ArrowFrameObject*>(self)->batch;
  dealloc_heap_instance(self);
}

void release_stream_capsule(PyObject* capsule) {
  InterpreterLockSpan holding_the_lock;
  // A capsule with a different name makes PyCapsule_GetPointer fail. A destructor cannot raise, so
  // the error is cleared.
  auto* stream =
      static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) {
    PyErr_Clear();
    return;
  }
  // By the Arrow C stream convention, a consumer that takes the stream sets release to null, so
  // the stream is released here only if nobody took it.
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

PyObject* arrow_frame_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"requested_schema", nullptr};
  PyObject* requested_schema = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__",
                                   const_cast<char**>(keywords), &requested_schema)) {
    return nullptr;
  }
  // Only None or a capsule is accepted.
  if (requested_schema != Py_None && !PyCapsule_CheckExact(requested_schema)) {
    PyErr_Format(PyExc_TypeError,
                 "__arrow_c_stream__() argument 'requested_schema' must be a capsule or None, "
                 "not %.200s",
                 Py_TYPE(requested_schema)->tp_name);
    return nullptr;
  }
  return catch_internal_panic([&]() -> PyObject* {
    // The batch is exported with its own schema; consumers cast to a requested schema.
    ArrowArrayStream* stream =
        export_batch_stream(*reinterpret_cast<ArrowFrameObject*>(self)->batch);
    PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", release_stream_capsule);
    // If the capsule is never created, its destructor will not run, so the stream is released and
    // freed here.
    if (capsule == nullptr) {
      stream->release(stream);
      delete stream;
    }
    return capsule;
  });
}

PyMethodDef g_arrow_frame_methods[] = {
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(arrow_frame_c_stream)),
     METH_VARARGS | METH_KEYWORDS, "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_arrow_frame_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(arrow_frame_dealloc)},
    {Py_tp_methods, g_arrow_frame_methods},
    {0, nullptr},
};

// The type has a public name and is added to the module, yet it still cannot be created from
// Python.
PyType_Spec g_arrow_frame_spec = {
    "tamsu._kiln.ArrowMetadataFrame", sizeof(ArrowFrameObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_arrow_frame_slots,
};

PyObject* arrow_frame_from_batch(ArrowBatch&& batch) {
  // The batch is checked before anything is wrapped, so an invalid batch never reaches a consumer;
  // it is reported as an internal error.
  if (std::optional<std::string> problem = validate_batch(batch)) {
    return tamsu_error_to_py(TamsuError::internal("failed to build Arrow metadata payload: " + *problem));
  }
  auto* frame = PyObject_New(ArrowFrameObject, g_arrow_frame_type);
  if (frame == nullptr) return nullptr;
  // batch is nulled before PyRef takes ownership, so if the allocation below fails, deallocation
  // deletes nullptr.
  frame->batch = nullptr;
  PyRef owned(reinterpret_cast<PyObject*>(frame));
  frame->batch = new std::shared_ptr<const ArrowBatch>(std::make_shared<ArrowBatch>(std::move(batch)));
  return owned.release();
}

// ---- dictionaries ----

bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // A null value means its builder already failed with an error set. Otherwise the new reference
  // is always consumed, since the dict holds its own reference. This lets builders be nested
  // directly in the call.
  if (value == nullptr) return false;
  const int status = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return status == 0;
}

PyObject* diagnostics_to_py(const ReadDiagnostics& d) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // Keys are inserted in this order, which is the dict's order in Python.
  const std::pair<const char*, std::uint64_t> counters[] = {
      {"requested_samples", d.requested_samples},
      {"retained_samples", d.retained_samples},
      {"missing_samples", d.missing_samples},
      {"candidate_variants", d.candidate_variants},
      {"retained_variants", d.retained_variants},
      {"dropped_metadata_variants", d.dropped_metadata_variants},
      {"dropped_genotype_variants", d.dropped_genotype_variants},
  };
  for (const auto& [key, value] : counters) {
    // Values use the unsigned conversion, so counters up to 2**64-1 survive.
    if (!set_item(dict.get(), key, PyLong_FromUnsignedLongLong(value))) return nullptr;
  }
  return dict.release();
}

PyObject* shape_to_py(std::uint64_t rows, std::uint64_t cols) {
  // "K" takes unsigned long long, giving a tuple such as (1000, 50).
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(rows),
                       static_cast<unsigned long long>(cols));
}

// Adds "samples"/"variants" frames when requested; a missing buffer is a reader bug.
bool set_metadata_frames(PyObject* dict, std::optional<SampleMetadataBuffers>& samples,
                         std::optional<VariantMetadataBuffers>& variants, bool return_samples,
                         bool return_variants, const char* read_kind) {
  if (return_samples) {
    // A frame that was requested but is absent is treated as an internal error instead of being
    // silently left out.
    if (!samples) {
      tamsu_error_to_py(TamsuError::internal(std::string(read_kind) +
                                             " read omitted requested sample metadata"));
      return false;
    }
    if (!set_item(dict, "samples", sample_arrow_buffers_to_py(std::move(*samples)))) return false;
  }
  if (return_variants) {
    if (!variants) {
      tamsu_error_to_py(TamsuError::internal(std::string(read_kind) +
                                             " read omitted requested variant metadata"));
      return false;
    }
    if (!set_item(dict, "variants", variant_arrow_buffers_to_py(std::move(*variants)))) return false;
  }
  return true;
}

}  // namespace

int ready_output_types() {
  // Each type is created only while its global is still null, so repeated calls are harmless. A
  // type made on an earlier call is kept even if the second creation fails.
  if (g_buffer_owner_type == nullptr) {
    g_buffer_owner_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_buffer_owner_spec));
    if (g_buffer_owner_type == nullptr) return -1;
  }
  if (g_arrow_frame_type == nullptr) {
    g_arrow_frame_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_arrow_frame_spec));
    if (g_arrow_frame_type == nullptr) return -1;
  }
  return 0;
}

int add_arrow_frame_class(PyObject* module) {
  // PyModule_AddObjectRef does not steal the reference, so the global keeps its own.
  return PyModule_AddObjectRef(module, "ArrowMetadataFrame",
                               reinterpret_cast<PyObject*>(g_arrow_frame_type));
}

PyObject* sample_arrow_buffers_to_py(SampleMetadataBuffers&& buffers) {
  ArrowBatch batch;
  // Columns go in a fixed order: iid is non-nullable, and the other five are nullable strings.
  batch.rows = static_cast<std::int64_t>(buffers.row_count());
  batch.columns.push_back(nullable_string_array_from_buffers("fid", std::move(buffers.fid)));
  batch.columns.push_back(string_array_from_buffers("iid", std::move(buffers.iid)));
  batch.columns.push_back(nullable_string_array_from_buffers("father", std::move(buffers.father)));
  batch.columns.push_back(nullable_string_array_from_buffers("mother", std::move(buffers.mother)));
  batch.columns.push_back(nullable_string_array_from_buffers("sex", std::move(buffers.sex)));
  batch.columns.push_back(
      nullable_string_array_from_buffers("phenotype", std::move(buffers.phenotype)));
  for (auto [name, column] : {std::pair{"source_sample_index", &buffers.source_sample_index},
                              std::pair{"haplotype_index", &buffers.haplotype_index}}) {
    // Each index column is added only when the buffers carry it. A value beyond the int64 range
    // fails the whole frame with OverflowError.
    if (!*column) continue;
    std::optional<ArrowColumn> converted = optional_usize_to_i64_array(name, **column);
    if (!converted) {
      PyErr_SetString(PyExc_OverflowError, "array index exceeds supported Arrow int64 range");
      return nullptr;
    }
    batch.columns.push_back(std::move(*converted));
  }
  return arrow_frame_from_batch(std::move(batch));
}

PyObject* variant_arrow_buffers_to_py(VariantMetadataBuffers&& buffers) {
  ArrowBatch batch;
  batch.rows = static_cast<std::int64_t>(buffers.row_count());
  batch.columns.push_back(string_array_from_buffers("chrom", std::move(buffers.chrom)));
  batch.columns.push_back(int64_array_from_values("pos", std::move(buffers.pos)));
  batch.columns.push_back(string_array_from_buffers("id", std::move(buffers.id)));
  batch.columns.push_back(string_array_from_buffers("a0", std::move(buffers.a0)));
  batch.columns.push_back(string_array_from_buffers("a1", std::move(buffers.a1)));
  return arrow_frame_from_batch(std::move(batch));
}

PyObject* dense_matrix_to_py(DenseGenotypeMatrix&& matrix, bool return_samples,
                             bool return_variants) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // Rows and columns are copied first. The chain then adds keys in order and stops at the first
  // failure; PyRef drops the partly built dict.
  const std::uint64_t rows = matrix.n_samples;
  const std::uint64_t cols = matrix.n_variants;
  if (!set_item(dict.get(), "values", numpy_array_over(std::move(matrix.values))) ||
      !set_item(dict.get(), "shape", shape_to_py(rows, cols)) ||
      !set_item(dict.get(), "values_layout",
                PyUnicode_FromString(std::string(dense_layout_name(matrix.layout)).c_str())) ||
      !set_metadata_frames(dict.get(), matrix.samples, matrix.variants, return_samples,
                           return_variants, "dense") ||
      !set_item(dict.get(), "diagnostics", diagnostics_to_py(matrix.diagnostics))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* sparse_matrix_to_py(SparseGenotypeMatrix&& matrix, bool return_samples,
                              bool return_variants) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // indptr and indices use the template with NPY_INT32 named explicitly. data goes through the
  // TypedValues overload, which picks its own type.
  if (!set_item(dict.get(), "indptr", numpy_array_over(std::move(matrix.indptr), NPY_INT32)) ||
      !set_item(dict.get(), "indices", numpy_array_over(std::move(matrix.indices), NPY_INT32)) ||
      !set_item(dict.get(), "data", numpy_array_over(std::move(matrix.data))) ||
      !set_item(dict.get(), "shape", shape_to_py(matrix.n_rows, matrix.n_cols)) ||
      !set_metadata_frames(dict.get(), matrix.samples, matrix.variants, return_samples,
                           return_variants, "sparse") ||
      !set_item(dict.get(), "diagnostics", diagnostics_to_py(matrix.diagnostics))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* metadata_to_py(SourceMetadata&& metadata) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // Unlike a read result, both frames are always present here.
  if (!set_item(dict.get(), "samples", sample_arrow_buffers_to_py(std::move(metadata.samples))) ||
      !set_item(dict.get(), "variants", variant_arrow_buffers_to_py(std::move(metadata.variants)))) {
    return nullptr;
  }
  PyRef capabilities(PyDict_New());
  if (!capabilities) return nullptr;
  // Each flag becomes a Python bool under its name in a nested capabilities dict.
  const std::pair<const char*, bool> flags[] = {{"supports_geno", metadata.supports_geno},
                                                {"supports_haplo", metadata.supports_haplo},
                                                {"phased", metadata.phased}};
  for (const auto& [key, flag] : flags) {
    if (!set_item(capabilities.get(), key, PyBool_FromLong(flag))) return nullptr;
  }
  // release() hands the reference to set_item, which drops it once the dict holds its own.
  if (!set_item(dict.get(), "capabilities", capabilities.release())) return nullptr;
  return dict.release();
}

PyObject* bgen_records_to_py(bgen::BgenRecordTable&& table) {
  ArrowBatch batch;
  // Eight non-nullable columns in a fixed order, with the integer fields widened to int64 arrays.
  batch.rows = static_cast<std::int64_t>(table.row_count());
  batch.columns.push_back(string_array_from_buffers("chromosome", std::move(table.chromosome)));
  batch.columns.push_back(int64_array_from_values("position", std::move(table.position)));
  batch.columns.push_back(string_array_from_buffers("rsid", std::move(table.rsid)));
  batch.columns.push_back(
      int64_array_from_values("number_of_alleles", std::move(table.number_of_alleles)));
  batch.columns.push_back(string_array_from_buffers("allele1", std::move(table.allele1)));
  batch.columns.push_back(string_array_from_buffers("allele2", std::move(table.allele2)));
  batch.columns.push_back(
      int64_array_from_values("file_start_position", std::move(table.file_start_position)));
  batch.columns.push_back(int64_array_from_values("size_in_bytes", std::move(table.size_in_bytes)));
  return arrow_frame_from_batch(std::move(batch));
}

}  // namespace tamsu::py
