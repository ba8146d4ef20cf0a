// The _BlockReader class: a streaming reader behind its own lock.
#pragma once

#include "py/python.hpp"

namespace tamsu::py {

// Creates the class once; -1 with a Python error on failure.
int ready_block_reader_type();
int add_block_reader_class(PyObject* module);
PyTypeObject* block_reader_type();

#ifdef TAMSU_TEST_HOOKS
// Test builds only: makes the next next_block call abort internally inside the
// session, as a broken invariant would.
void arm_block_reader_panic_for_tests();
#endif

}  // namespace tamsu::py
