/*
 * Creates the module's exception classes once per process and maps TamsuError kinds, internal
 * aborts and memory failures onto Python exceptions. One table of member pointers drives creation,
 * rollback, cleanup of a losing duplicate set and publication, so every path handles the same six
 * classes in the same order. A thread-local note of what is being read lets raise_out_of_memory
 * name the source in its message.
 */
#include "py/errors.hpp"

namespace tamsu::py {

namespace {

// slot is a pointer to member, so one loop can fill or read any field of ExceptionClasses.
struct ClassEntry {
  PyObject* ExceptionClasses::*slot;
  const char* attribute;
  const char* qualified_name;
};

// Table order is the order the module exposes them in.
constexpr ClassEntry kClassEntries[] = {
    {&ExceptionClasses::invalid_source, "KilnInvalidSourceError",
     "tamsu_py.KilnInvalidSourceError"},
    {&ExceptionClasses::unsupported_representation, "KilnUnsupportedRepresentationError",
     "tamsu_py.KilnUnsupportedRepresentationError"},
    {&ExceptionClasses::invalid_option, "KilnInvalidOptionError",
     "tamsu_py.KilnInvalidOptionError"},
    {&ExceptionClasses::missing_data, "KilnMissingDataError", "tamsu_py.KilnMissingDataError"},
    {&ExceptionClasses::sample_filter, "KilnSampleFilterError", "tamsu_py.KilnSampleFilterError"},
    {&ExceptionClasses::internal, "KilnInternalError", "tamsu_py.KilnInternalError"},
};

// Published once, under the interpreter lock. Creation may run Python code that
// releases the lock, so a racing thread can build a second set; the first one stored
// wins and the loser's classes are dropped.
ExceptionClasses* g_classes = nullptr;

// Kept per thread, so concurrent reads that run with the interpreter lock released each keep their
// own description.
thread_local std::string t_reading;

bool create_exception_classes(ExceptionClasses& classes) {
  for (const ClassEntry& entry : kClassEntries) {
    // Each class derives directly from Exception; the part of the qualified name before the last
    // dot becomes its __module__ and the rest its __name__.
    PyObject* type = PyErr_NewException(entry.qualified_name, PyExc_Exception, nullptr);
    if (type == nullptr) {
      // Ensures that false always comes back with an error set, which callers rely on when they
      // return nullptr.
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
      }
      // Rolls back every class made so far; Py_CLEAR skips the slots that are still null.
      for (const ClassEntry& made : kClassEntries) Py_CLEAR(classes.*(made.slot));
      return false;
    }
    classes.*(entry.slot) = type;
  }
  return true;
}

PyObject* class_for_kind(const ExceptionClasses& classes, ErrorKind kind) {
  switch (kind) {
    // Read failures share KilnInvalidSourceError with invalid sources.
    case ErrorKind::read:
    case ErrorKind::invalid_source: return classes.invalid_source;
    case ErrorKind::unsupported_representation: return classes.unsupported_representation;
    case ErrorKind::missing_samples: return classes.sample_filter;
    case ErrorKind::missing_data: return classes.missing_data;
    case ErrorKind::invalid_option: return classes.invalid_option;
    case ErrorKind::internal: return classes.internal;
    // Maps to the built-in KeyboardInterrupt, used when no signal handler's exception is already
    // pending.
    case ErrorKind::interrupted: return PyExc_KeyboardInterrupt;
  }
  // Reached only for a value outside the listed enumerators.
  return classes.internal;
}

PyObject* raise_with_text(PyObject* type, const std::string& text) {
  // The replace handler substitutes U+FFFD for bad UTF-8, so error text with invalid bytes still
  // raises the intended class.
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                           "replace");
  if (message == nullptr) return nullptr;
  // PyErr_SetObject takes its own reference to the message, so this one is dropped.
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  return nullptr;
}

}  // namespace

const ExceptionClasses* ensure_exception_classes() {
  if (g_classes != nullptr) return g_classes;
  ExceptionClasses created;
  if (!create_exception_classes(created)) return nullptr;
  if (g_classes == nullptr) {
    g_classes = new ExceptionClasses(created);
  } else {
    // No module has seen the losing set, so dropping its references frees those classes.
    for (const ClassEntry& entry : kClassEntries) Py_DECREF(created.*(entry.slot));
  }
  return g_classes;
}

int add_exception_classes(PyObject* module) {
  const ExceptionClasses* classes = ensure_exception_classes();
  if (classes == nullptr) return -1;
  for (const ClassEntry& entry : kClassEntries) {
    // AddObjectRef adds a reference, which leaves the global set's own references intact.
    if (PyModule_AddObjectRef(module, entry.attribute, classes->*(entry.slot)) < 0) return -1;
  }
  return 0;
}

PyObject* tamsu_error_to_py(const TamsuError& error) {
  // A read stops when a signal handler raised (Ctrl-C's KeyboardInterrupt): its
  // exception is already set and is the one to see.
  if (error.kind() == ErrorKind::interrupted && PyErr_Occurred()) return nullptr;
  const ExceptionClasses* classes = ensure_exception_classes();
  if (classes == nullptr) return nullptr;
  return raise_with_text(class_for_kind(*classes, error.kind()), error.display());
}

PyObject* raise_internal_panic(const std::string& message) {
  // A half-raised Python error from the aborted body must not leak into this one.
  PyErr_Clear();
  const ExceptionClasses* classes = ensure_exception_classes();
  if (classes == nullptr) return nullptr;
  return raise_with_text(classes->internal, "internal Kiln backend panic: " + message);
}

void note_reading(std::string description) { t_reading = std::move(description); }

const std::string& noted_reading() { return t_reading; }

PyObject* raise_out_of_memory(std::optional<std::size_t> requested_bytes) {
  std::string text = "out of memory";
  // For example, a noted reading of "bed source" and a 4096-byte request give "out of memory while
  // reading bed source: a buffer of 4096 bytes could not be allocated".
  if (!t_reading.empty()) text += " while reading " + t_reading;
  if (requested_bytes) {
    text += ": a buffer of " + std::to_string(*requested_bytes) + " bytes could not be allocated";
  }
  return raise_with_text(PyExc_MemoryError, text);
}

}  // namespace tamsu::py
