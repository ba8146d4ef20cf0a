/*
 * Python entry points for metadata, genotype and BGEN record reads. Each one parses its arguments,
 * resolves the format name and members dict into a source, and runs the engine read inside a
 * ReleasedGil scope, so the interpreter lock is released while it runs. The result is then turned
 * into Python objects once the scope has taken the lock back. SignalPoll is the StopPoll the read
 * consults meanwhile: every kSignalPollPeriod it takes the lock back to run signal handlers (main
 * thread only) and to call the optional progress callback. A raised exception stops the read and
 * stays set.
 */
#include "py/reads.hpp"

#include <variant>

#include "io/read/blocks.hpp"
#include "py/errors.hpp"
#include "py/options.hpp"
#include "py/output.hpp"
#include "py/source.hpp"
#include "io/dispatch/whole_read.hpp"

namespace tamsu::py {

namespace {

// How often a read on the main thread runs pending signal handlers: Ctrl-C stops it
// within about this long (plus one record run).
constexpr std::chrono::milliseconds kSignalPollPeriod{100};

// threading.main_thread().ident, learnt once with the interpreter lock held (which
// guards it); 0 until then.
unsigned long g_main_thread_ident = 0;

}  // namespace

// Needs the interpreter lock, which guards g_main_thread_ident. The lookup runs until it once
// succeeds; while it keeps failing, the ident stays 0 and every call answers false.
bool on_main_thread() {
  if (g_main_thread_ident == 0) {
    // An exception on its way up (a reader closed while one unwinds) is kept aside.
    PyObject *pending_type, *pending_value, *pending_traceback;
    // The import and calls below must not run with an error indicator already set. Their own
    // failure would also overwrite it, so the pending exception is parked and put back afterwards.
    PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
    PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
    if (ident != nullptr) g_main_thread_ident = PyLong_AsUnsignedLong(ident);
    Py_XDECREF(ident);
    Py_XDECREF(main);
    Py_XDECREF(threading);
    // Without an answer the read is simply not interruptible; it must not fail for it.
    if (PyErr_Occurred()) PyErr_Clear();
    PyErr_Restore(pending_type, pending_value, pending_traceback);
  }
  // Compared against the calling thread, so a reader opened on the main thread but used from
  // another thread still answers false there.
  return g_main_thread_ident != 0 && PyThread_get_thread_ident() == g_main_thread_ident;
}

// Fast path without the lock: once stopped the answer stays true, and a non-main thread with no
// callback has nothing to poll. Otherwise the poll is time-gated: a poll at t=0 sets next_poll_ to
// 100 ms, so calls at 40 ms or 90 ms return false without taking the lock.
bool SignalPoll::stop_requested() {
  if (stopped_ || (!main_thread_ && progress_ == nullptr)) return stopped_;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_poll_) return false;
  next_poll_ = now + kSignalPollPeriod;
  // state_ refers to ReleasedGil's own state_ member. The fresh state saved below is therefore the
  // one ReleasedGil's destructor restores, and both must go through this same reference.
  PyEval_RestoreThread(state_);
  InterpreterLockSpan::acquire();
  // Only the main thread runs handlers; a nonzero return means one raised, for example
  // KeyboardInterrupt from Ctrl-C.
  stopped_ = main_thread_ && PyErr_CheckSignals() != 0;
  // The callback runs only when no signal stopped the read; report_progress returns false when the
  // callback raised.
  if (!stopped_) stopped_ = !report_progress();
  InterpreterLockSpan::release();
  state_ = PyEval_SaveThread();
  return stopped_;
}

bool SignalPoll::report_final() {
  // A stopped read has its exception set already, or raised from the callback.
  if (progress_ == nullptr || stopped_) return true;
  PyEval_RestoreThread(state_);
  InterpreterLockSpan::acquire();
  const bool reported = report_progress();
  InterpreterLockSpan::release();
  state_ = PyEval_SaveThread();
  return reported;
}

bool SignalPoll::report_progress() {
  // A relaxed load is enough because the count is only shown, never used to order other memory.
  const std::uint64_t records = records_.load(std::memory_order_relaxed);
  // An unchanged count is not reported again. If the last poll reported 500 records and the read
  // ended at 500, report_final makes no call.
  if (progress_ == nullptr || records == reported_) return true;
  reported_ = records;
  // "K" passes the count as an unsigned long long; the callback's return value is dropped, and
  // only whether it raised matters.
  PyObject* answer = PyObject_CallFunction(progress_, "K", static_cast<unsigned long long>(records));
  Py_XDECREF(answer);
  return answer != nullptr;
}

namespace {

struct SourceArguments {
  PyObject* format = nullptr;
  PyObject* members = nullptr;
  PyObject* options = nullptr;
};

// format_spec ends in ":name", so argument errors name the calling function. O! makes the parser
// type-check format as str and members and options as dict.
bool bind_read_arguments(PyObject* args, PyObject* kwargs, const char* format_spec,
                         SourceArguments& out) {
  static const char* keywords[] = {"format", "members", "options", nullptr};
  return PyArg_ParseTupleAndKeywords(args, kwargs, format_spec, const_cast<char**>(keywords),
                                     &PyUnicode_Type, &out.format, &PyDict_Type, &out.members,
                                     &PyDict_Type, &out.options) != 0;
}

std::optional<SourceMembers> resolve_source(PyObject* format_text, PyObject* members) {
  const std::optional<SourceFormat> format = source_format_from_py(format_text);
  if (!format) return std::nullopt;
  return resolve_source_members(*format, members);
}

// The dense and sparse wrappers differ only in the read function and the last flag passed to
// to_block_read_options.
Result<DenseGenotypeMatrix> read_dense_matrix_for_py(const SourceMembers& members, bool haplotype,
                                                     ReadOptions&& options) {
  return read_dense_source(members, to_block_read_options(std::move(options), haplotype, false));
}

Result<SparseGenotypeMatrix> read_sparse_matrix_for_py(const SourceMembers& members,
                                                       bool haplotype, ReadOptions&& options) {
  return read_sparse_source(members, to_block_read_options(std::move(options), haplotype, true));
}

// The options' "progress" key: absent or None for none, else a callable that takes the
// records visited so far (borrowed from the options). False with a TypeError set.
bool progress_callback(PyObject* options, PyObject*& progress) {
  // Borrowed from the options dict: absent gives nullptr, and None is folded into the same "no
  // callback" case.
  progress = PyDict_GetItemString(options, "progress");
  if (progress == Py_None) progress = nullptr;
  if (progress != nullptr && PyCallable_Check(progress) == 0) {
    PyErr_SetString(PyExc_TypeError, "progress must be a callable or None");
    return false;
  }
  return true;
}

// The shared sequence of the four genotype reads.
template <bool Sparse>
PyObject* run_matrix_read(PyObject* args, PyObject* kwargs, const char* format_spec,
                          bool haplotype) {
  SourceArguments arguments;
  if (!bind_read_arguments(args, kwargs, format_spec, arguments)) return nullptr;
  return catch_internal_panic([&]() -> PyObject* {
    // Parsing order decides which error the caller sees first: options, then the progress key,
    // then the source.
    std::optional<ReadOptions> options = read_options(arguments.options);
    if (!options) return nullptr;
    PyObject* progress = nullptr;
    if (!progress_callback(arguments.options, progress)) return nullptr;
    std::optional<SourceMembers> members = resolve_source(arguments.format, arguments.members);
    if (!members) return nullptr;
    // Copied out now, because *options is moved into the read below.
    const bool return_samples = options->return_samples;
    const bool return_variants = options->return_variants;
    using Matrix = std::conditional_t<Sparse, SparseGenotypeMatrix, DenseGenotypeMatrix>;
    // Held in an optional so that it is built inside the released scope and can also be destroyed
    // there.
    std::optional<Result<Matrix>> result;
    {
      // The callback stays alive without a new reference, since the options dict holding it
      // belongs to the call's arguments.
      ReleasedGil released(progress);
      if constexpr (Sparse) {
        result.emplace(read_sparse_matrix_for_py(*members, haplotype, std::move(*options)));
      } else {
        result.emplace(read_dense_matrix_for_py(*members, haplotype, std::move(*options)));
      }
      // Runs before the scope closes: report_final takes the lock itself for the final callback
      // and gives it back.
      if (!released.report_final_progress()) {
        result.reset();  // freed without the interpreter lock
      }
    }
    if (!result) return nullptr;  // the progress callback raised
    // An engine failure becomes a Python exception only here, with the lock held again.
    if (!result->ok()) return tamsu_error_to_py(result->error());
    // Building NumPy and Arrow objects needs the lock, which ReleasedGil's destructor took back at
    // the end of the block.
    if constexpr (Sparse) {
      return sparse_matrix_to_py(std::move(*result).value(), return_samples, return_variants);
    } else {
      return dense_matrix_to_py(std::move(*result).value(), return_samples, return_variants);
    }
  });
}

}  // namespace

// Same shape as the matrix reads, with no options and no progress callback, so only the main
// thread's signal polling can stop it.
PyObject* read_metadata(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"format", "members", nullptr};
  PyObject* format = nullptr;
  PyObject* members = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O!:read_metadata", const_cast<char**>(keywords),
                                   &PyUnicode_Type, &format, &PyDict_Type, &members)) {
    return nullptr;
  }
  return catch_internal_panic([&]() -> PyObject* {
    std::optional<SourceMembers> resolved = resolve_source(format, members);
    if (!resolved) return nullptr;
    std::optional<Result<SourceMetadata>> result;
    {
      ReleasedGil released;
      result.emplace(read_source_metadata(*resolved));
    }
    // result is engaged here, because the emplace inside the block either completed or threw out
    // of the lambda.
    if (!result->ok()) return tamsu_error_to_py(result->error());
    return metadata_to_py(std::move(*result).value());
  });
}

// The four genotype entry points differ only in sparse versus dense storage and in the haplotype
// flag.
PyObject* read_dense(PyObject*, PyObject* args, PyObject* kwargs) {
  return run_matrix_read<false>(args, kwargs, "O!O!O!:read_dense", false);
}

PyObject* read_sparse(PyObject*, PyObject* args, PyObject* kwargs) {
  return run_matrix_read<true>(args, kwargs, "O!O!O!:read_sparse", false);
}

PyObject* read_haplotypes_dense(PyObject*, PyObject* args, PyObject* kwargs) {
  return run_matrix_read<false>(args, kwargs, "O!O!O!:read_haplotypes_dense", true);
}

PyObject* read_haplotypes_sparse(PyObject*, PyObject* args, PyObject* kwargs) {
  return run_matrix_read<true>(args, kwargs, "O!O!O!:read_haplotypes_sparse", true);
}

PyObject* bgen_records(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"members", nullptr};
  PyObject* members = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!:bgen_records", const_cast<char**>(keywords),
                                   &PyDict_Type, &members)) {
    return nullptr;
  }
  return catch_internal_panic([&]() -> PyObject* {
    // The format is fixed to BGEN, so the caller passes only members.
    std::optional<SourceMembers> resolved = resolve_source_members(SourceFormat::bgen, members);
    if (!resolved) return nullptr;
    // Only the .bgen path is passed to the scan.
    const std::string path = std::get<bgen::BgenMembers>(*resolved).bgen;
    std::optional<Result<bgen::BgenRecordTable>> result;
    {
      ReleasedGil released;
      result.emplace(bgen::scan_bgen_records(path));
    }
    if (!result->ok()) return tamsu_error_to_py(result->error());
    return bgen_records_to_py(std::move(*result).value());
  });
}

}  // namespace tamsu::py
