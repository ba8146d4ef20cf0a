// The read functions: options, source resolution, the support check, the read with the
// interpreter lock released, and conversion of the result.
#pragma once

#include <chrono>

#include "core/stop.hpp"
#include "py/python.hpp"

namespace tamsu::py {

PyObject* read_metadata(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* read_dense(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* read_sparse(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* read_haplotypes_dense(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* read_haplotypes_sparse(PyObject* self, PyObject* args, PyObject* kwargs);
// The byte range and identifying data of every variant block of a BGEN source.
PyObject* bgen_records(PyObject* self, PyObject* args, PyObject* kwargs);

// While a read runs with the interpreter lock released, the main thread takes the lock
// back a few times a second to run pending signal handlers; one that raises (Ctrl-C's
// KeyboardInterrupt) stops the read, and its exception stays set for the caller. Other
// threads never run handlers, so they never take the lock for this.
class SignalPoll final : public StopPoll {
 public:
  SignalPoll(PyThreadState*& state, bool main_thread) : state_(state), main_thread_(main_thread) {}
  bool stop_requested() override;

 private:
  PyThreadState*& state_;
  bool main_thread_;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point next_poll_ = std::chrono::steady_clock::now();
};

// Whether the calling thread (holding the interpreter lock) is the main thread, the one
// that runs signal handlers.
bool on_main_thread();

// Releases the interpreter lock for its lifetime; restores it on every path out,
// including exceptions, so the abort guard always runs with the lock held. Reads inside
// stop at a signal handler's exception (see SignalPoll).
class ReleasedGil {
 public:
  ReleasedGil()
      : poll_(state_, on_main_thread()),
        state_((InterpreterLockSpan::release(), PyEval_SaveThread())),
        scope_(&poll_) {}
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  ~ReleasedGil() {
    PyEval_RestoreThread(state_);
    InterpreterLockSpan::acquire();
  }

 private:
  SignalPoll poll_;
  PyThreadState* state_;
  StopPollScope scope_;
};

}  // namespace tamsu::py
