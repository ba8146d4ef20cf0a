// The module's exception classes, TamsuError conversion and the internal-abort guard.
#pragma once

#include "py/python.hpp"

#include <exception>
#include <new>
#include <string>

#include "core/error.hpp"

namespace tamsu::py {

struct ExceptionClasses {
  PyObject* invalid_source = nullptr;
  PyObject* unsupported_representation = nullptr;
  PyObject* invalid_option = nullptr;
  PyObject* missing_data = nullptr;
  PyObject* sample_filter = nullptr;
  PyObject* internal = nullptr;
};

// Creates the six classes once per process (on first import) and returns them, or
// nullptr with a Python error set. Requires the interpreter lock.
const ExceptionClasses* ensure_exception_classes();

// Adds the classes to the module under their attribute names; -1 on failure.
int add_exception_classes(PyObject* module);

// Raises the exception of the error's kind with its display text; returns nullptr.
PyObject* tamsu_error_to_py(const TamsuError& error);

// Raises KilnInternalError "internal Kiln backend panic: {message}"; returns nullptr.
PyObject* raise_internal_panic(const std::string& message);

// Runs `body` (which returns a new reference or nullptr with an error set) and turns any
// C++ exception escaping it into a Python exception, so no abort reaches the
// interpreter: running out of memory is MemoryError, anything else KilnInternalError.
template <class Body>
PyObject* catch_internal_panic(Body&& body) noexcept {
  InterpreterLockSpan holding_the_lock;
  std::string message;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_Clear();
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    message = error.what();
  } catch (...) {
    message = "unknown panic payload";
  }
  return raise_internal_panic(message);
}

}  // namespace tamsu::py
