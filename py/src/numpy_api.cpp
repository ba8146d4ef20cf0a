/*
 * Defines this translation unit as the owner of the shared NumPy API table, which import_numpy_api
 * fills at import.
 */
#define TAMSU_NUMPY_API_OWNER
#include "py/numpy_api.hpp"

namespace tamsu::py {

int import_numpy_api() {
  import_array1(-1);
  return 0;
}

}  // namespace tamsu::py
