// The read functions: options, source resolution, the support check, the read with the
// interpreter lock released, and conversion of the result.
#pragma once

#include <chrono>
#include <cstdint>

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
// threads never run handlers, so they never take the lock for this. With a progress
// callback, any thread takes the lock as often to call it with the records visited so
// far; a callback that raises stops the read the same way.
class SignalPoll final : public StopPoll {
 public:
  SignalPoll(PyThreadState*& state, bool main_thread, PyObject* progress)
      : state_(state), main_thread_(main_thread), progress_(progress) {}
  bool stop_requested() override;
  // After the read: calls the callback with the final count (taking the lock for it).
  // False when it raised; its exception is then set.
  bool report_final();
  // The counter the read adds its records to, when there is a callback.
  ProgressCounter* counter() { return progress_ != nullptr ? &records_ : nullptr; }

 private:
  // Calls the callback when the count moved; false when it raised.
  bool report_progress();

  PyThreadState*& state_;
  bool main_thread_;
  PyObject* progress_;  // borrowed: the caller's options hold it for the read
  ProgressCounter records_{0};
  std::uint64_t reported_ = 0;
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
  // `progress`: a callable for the read's progress (see SignalPoll), or null.
  explicit ReleasedGil(PyObject* progress = nullptr)
      : poll_(state_, on_main_thread(), progress),
        state_((InterpreterLockSpan::release(), PyEval_SaveThread())),
        scope_(&poll_),
        counted_(poll_.counter()) {}
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  // The progress callback's last call, with every record the read visited.
  bool report_final_progress() { return poll_.report_final(); }
  ~ReleasedGil() {
    PyEval_RestoreThread(state_);
    InterpreterLockSpan::acquire();
  }

 private:
  SignalPoll poll_;
  PyThreadState* state_;
  StopPollScope scope_;
  ProgressScope counted_;
};

}  // namespace tamsu::py
