// The read functions: options, source resolution, the support check, the read with the
// interpreter lock released, and conversion of the result.
#pragma once

#include "py/python.hpp"

namespace tamsu::py {

PyObject* read_metadata(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* read_dense(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* read_sparse(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* read_haplotypes_dense(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* read_haplotypes_sparse(PyObject* self, PyObject* args, PyObject* kwargs);
// The byte range and identifying data of every variant block of a BGEN source.
PyObject* bgen_records(PyObject* self, PyObject* args, PyObject* kwargs);

// Releases the interpreter lock for its lifetime; restores it on every path out,
// including exceptions, so the abort guard always runs with the lock held.
class ReleasedGil {
 public:
  ReleasedGil() : state_((InterpreterLockSpan::release(), PyEval_SaveThread())) {}
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  ~ReleasedGil() {
    PyEval_RestoreThread(state_);
    InterpreterLockSpan::acquire();
  }

 private:
  PyThreadState* state_;
};

}  // namespace tamsu::py
