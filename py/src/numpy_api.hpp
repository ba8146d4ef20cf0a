// The NumPy C API, shared by every translation unit of the binding.
#pragma once

#include "py/python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL tamsu_kiln_numpy_api
#ifndef TAMSU_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace tamsu::py {

// Loads the NumPy C API; -1 with a Python error set on failure.
int import_numpy_api();

}  // namespace tamsu::py
