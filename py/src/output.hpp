// Read results to Python: NumPy arrays over the engine's own buffers, Arrow metadata
// frames, and the result dictionaries.
#pragma once

#include "py/python.hpp"

#include "io/formats/bgen/records.hpp"
#include "io/read/blocks.hpp"
#include "core/dense.hpp"
#include "core/sparse.hpp"

namespace tamsu::py {

// Readies the buffer-owner and frame types; -1 with a Python error on failure.
int ready_output_types();
// Adds ArrowMetadataFrame to the module.
int add_arrow_frame_class(PyObject* module);

PyObject* dense_matrix_to_py(DenseGenotypeMatrix&& matrix, bool return_samples,
                             bool return_variants);
PyObject* sparse_matrix_to_py(SparseGenotypeMatrix&& matrix, bool return_samples,
                              bool return_variants);
PyObject* sample_arrow_buffers_to_py(SampleMetadataBuffers&& buffers);
PyObject* variant_arrow_buffers_to_py(VariantMetadataBuffers&& buffers);
PyObject* metadata_to_py(SourceMetadata&& metadata);
// The record table as one Arrow frame, its columns named as in a .bgi Variant table.
PyObject* bgen_records_to_py(bgen::BgenRecordTable&& table);

}  // namespace tamsu::py
