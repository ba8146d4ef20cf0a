// Includes Python.h the one way the binding wants it: clean size_t lengths.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace tamsu::py {

// Code that holds the interpreter lock runs one thread at a time, and Python objects
// (with the engine buffers inside them) pass between threads under that lock. The
// ThreadSanitizer build cannot see the lock, since the interpreter is not instrumented,
// so each stretch of this module that runs holding it is marked as taking and giving
// back one token: the handovers the lock orders become visible and are not reported as
// races. Elsewhere these marks compile to nothing.
class InterpreterLockSpan {
 public:
  InterpreterLockSpan() noexcept { acquire(); }
  InterpreterLockSpan(const InterpreterLockSpan&) = delete;
  InterpreterLockSpan& operator=(const InterpreterLockSpan&) = delete;
  ~InterpreterLockSpan() { release(); }

  static void acquire() noexcept {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(&token_);
#endif
  }
  static void release() noexcept {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(&token_);
#endif
  }

 private:
  static inline char token_ = 0;
};

// An owned reference, released on scope exit.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* object) : object_(object) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = other.release();
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  PyObject* release() {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// The UTF-8 text of a str, or an empty view with a Python error set (ok = false).
inline std::string_view utf8_view(PyObject* text, bool& ok) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  ok = data != nullptr;
  return ok ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

}  // namespace tamsu::py
