// The module's exception classes, TamsuError conversion and the internal-abort guard.
#pragma once

#include "py/python.hpp"

#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/large_buffer.hpp"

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

// What the current call reads ("plink1 source /data/x.bed"), named by the MemoryError
// that ends it when memory runs out. One per thread: the call that notes it is the one
// whose guard (below) reports it, and the guard forgets it when the call returns.
void note_reading(std::string description);
const std::string& noted_reading();

// Raises MemoryError naming what was being read and, when known, the size asked for.
PyObject* raise_out_of_memory(std::optional<std::size_t> requested_bytes);

// Forgets the noted reading when the guarded call ends.
class ReadingNoteScope {
 public:
  ReadingNoteScope() { note_reading({}); }
  ~ReadingNoteScope() { note_reading({}); }
  ReadingNoteScope(const ReadingNoteScope&) = delete;
  ReadingNoteScope& operator=(const ReadingNoteScope&) = delete;
};

// Runs `body` (which returns a new reference or nullptr with an error set) and turns any
// C++ exception escaping it into a Python exception, so no abort reaches the
// interpreter: running out of memory is MemoryError, anything else KilnInternalError.
template <class Body>
PyObject* catch_internal_panic(Body&& body) noexcept {
  InterpreterLockSpan holding_the_lock;
  ReadingNoteScope reading;
  std::string message;
  try {
    return body();
  } catch (const LargeAllocationFailure& failure) {
    PyErr_Clear();
    return raise_out_of_memory(failure.bytes());
  } catch (const std::bad_alloc&) {
    PyErr_Clear();
    return raise_out_of_memory(std::nullopt);
  } catch (const std::exception& error) {
    message = error.what();
  } catch (...) {
    message = "unknown panic payload";
  }
  return raise_internal_panic(message);
}

}  // namespace tamsu::py
