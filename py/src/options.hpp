// Parsing the options dictionary of a read into owned values, with the interpreter
// lock held, before any file is touched.
#pragma once

#include "py/python.hpp"

#include <optional>
#include <string>
#include <vector>

#include "io/read/blocks.hpp"
#include "core/filter/expression.hpp"
#include "io/read/matrix.hpp"

namespace tamsu::py {

struct ReadOptions {
  std::optional<std::vector<std::string>> samples;
  std::optional<filter::VariantFilter> filter;
  std::optional<VariantWindow> window;  // whole reads only
  std::optional<WindowOffsets> window_offsets;  // whole reads only
  bool dosage = false;
  bool return_samples = false;
  bool return_variants = false;
  MissingDataPolicy missing = MissingDataPolicy::raise;
  OutputDtype dtype = OutputDtype::float32;
  DosageFallback dosage_fallback = DosageFallback::none;
  std::uint32_t threads = 1;
};

// The request below the binding: the parsed options with the read's kind and layout.
BlockReadOptions to_block_read_options(ReadOptions&& options, bool haplotype, bool sparse);

// An unsigned 64-bit integer from any object with __index__ (NumPy integer scalars
// included); TypeError for other objects, OverflowError when out of range. `what` names
// the value in the TypeError.
std::optional<std::uint64_t> index_to_u64(PyObject* value, const char* what);

// Each returns nullopt with a Python exception set on failure.
std::optional<ReadOptions> block_options(PyObject* options);
std::optional<ReadOptions> read_options(PyObject* options);
std::optional<bool> bool_option(PyObject* options, const char* key);

// Converts filter data (None, bool, str, int, float, dict, list, tuple) into JSON.
std::optional<filter::Json> py_to_json_value(PyObject* object);

}  // namespace tamsu::py
