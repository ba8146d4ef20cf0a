#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "py/arrow.hpp"
#include "py/errors.hpp"
#include "py/numpy_api.hpp"
#include "py/output.hpp"

// Allocation failure on demand: the next `g_fail_after` allocations through operator
// new succeed, the one after throws std::bad_alloc. Negative means never.
namespace {
thread_local long g_fail_after = -1;
}  // namespace

// The replaced operators below pair malloc with free; with optimisation, gcc sees the
// inlined free of memory from operator new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  if (g_fail_after == 0) {
    g_fail_after = -1;
    throw std::bad_alloc();
  }
  if (g_fail_after > 0) --g_fail_after;
  if (void* pointer = std::malloc(size == 0 ? 1 : size)) return pointer;
  throw std::bad_alloc();
}
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }

namespace tamsu::py {
namespace {

std::shared_ptr<const ArrowBatch> two_column_batch() {
  auto batch = std::make_shared<ArrowBatch>();
  batch->rows = 2;
  StringColumnBuffers names;
  (void)names.append_value("a");
  (void)names.append_value("bc");
  batch->columns.push_back(string_array_from_buffers("name", std::move(names)));
  batch->columns.push_back(int64_array_from_values("pos", {5, 7}));
  return batch;
}

// Each callback is tried with its k-th allocation failing, for every k until one call
// needs no failing allocation: a failure is an errno code with a text, never an
// exception crossing into the C caller, and a later call still works.
TEST(ArrowStream, CallbacksReportAllocationFailureAsErrno) {
  ArrowArrayStream* stream = export_batch_stream(two_column_batch());
  for (const bool schema : {true, false}) {
    for (long k = 0;; ++k) {
      ArrowSchema out_schema{};
      ArrowArray out_array{};
      g_fail_after = k;
      const int code = schema ? stream->get_schema(stream, &out_schema)
                              : stream->get_next(stream, &out_array);
      const bool failed_on_purpose = g_fail_after == -1;
      g_fail_after = -1;
      if (code == 0) {
        ASSERT_FALSE(failed_on_purpose) << "k=" << k;
        if (schema) {
          EXPECT_EQ(out_schema.n_children, 2);
          out_schema.release(&out_schema);
        } else {
          EXPECT_EQ(out_array.length, 2);
          out_array.release(&out_array);
        }
        break;
      }
      ASSERT_EQ(code, ENOMEM) << "k=" << k;
      ASSERT_NE(stream->get_last_error(stream), nullptr);
      EXPECT_EQ(std::string(stream->get_last_error(stream)),
                "out of memory while exporting Arrow metadata");
    }
  }
  stream->release(stream);
  delete stream;
}

TEST(ArrowStream, ExportMethodRaisesMemoryError) {
  ASSERT_EQ(import_numpy_api(), 0);
  ASSERT_EQ(ready_output_types(), 0);
  VariantMetadataBuffers variants = VariantMetadataBuffers::with_capacity(1);
  ASSERT_TRUE(variants.push("1", 10, "rs1", "A", "G").ok());
  PyRef frame(variant_arrow_buffers_to_py(std::move(variants)));
  ASSERT_TRUE(frame);
  g_fail_after = 0;
  PyRef capsule(PyObject_CallMethod(frame.get(), "__arrow_c_stream__", nullptr));
  g_fail_after = -1;
  EXPECT_FALSE(capsule);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
  PyErr_Clear();
  PyRef again(PyObject_CallMethod(frame.get(), "__arrow_c_stream__", nullptr));
  EXPECT_TRUE(again);
}

// A failed allocation after the array's owner object exists must release that object
// (each instance holds a reference to its heap type, so a leak shows there).
TEST(NumpyOutput, FailedBufferHandoverReleasesItsOwner) {
  ASSERT_EQ(import_numpy_api(), 0);
  ASSERT_EQ(ready_output_types(), 0);
  const auto one_value_matrix = [] {
    return DenseGenotypeMatrix::new_with_layout(1, 1, DenseValues{1.0f}, DenseLayout::sample_major,
                                                std::nullopt, std::nullopt, {})
        .value();
  };
  PyRef first(dense_matrix_to_py(one_value_matrix(), false, false));
  ASSERT_TRUE(first);
  PyObject* values = PyDict_GetItemString(first.get(), "values");
  PyObject* owner_type = reinterpret_cast<PyObject*>(
      Py_TYPE(PyArray_BASE(reinterpret_cast<PyArrayObject*>(values))));
  const Py_ssize_t references = Py_REFCNT(owner_type);
  DenseGenotypeMatrix second = one_value_matrix();
  g_fail_after = 0;
  PyRef failed(catch_internal_panic(
      [&] { return dense_matrix_to_py(std::move(second), false, false); }));
  g_fail_after = -1;
  EXPECT_FALSE(failed);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
  PyErr_Clear();
  EXPECT_EQ(Py_REFCNT(owner_type), references);
}

}  // namespace
}  // namespace tamsu::py
