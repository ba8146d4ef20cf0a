/*
 * Exposes a streaming genotype reader to Python as the _BlockReader type. Construction parses the
 * format, members, kind, options and block size, opens a BlockReader with the interpreter lock
 * released, and stores it in a heap-allocated BlockReaderState that the Python object points to.
 * Each next_block and close call goes through run_locked, which serializes access with the state's
 * mutex and permanently poisons the state when a non-memory exception escapes.
 * catch_internal_panic wraps every entry point and turns C++ exceptions into Python errors.
 * ready_block_reader_type must create the type before add_block_reader_class publishes it.
 */
#include "py/block_reader_class.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <optional>

#include "io/dispatch/block_reader.hpp"
#include "core/overloaded.hpp"
#include "py/errors.hpp"
#include "py/options.hpp"
#include "py/output.hpp"
#include "py/reads.hpp"
#include "py/source.hpp"

namespace tamsu::py {

namespace {

// Every later locked call returns this as an internal error once an earlier call has aborted
// inside the session.
constexpr const char* kPoisonedMessage =
    "native block reader lock is poisoned; the session was closed fail-closed";

#ifdef TAMSU_TEST_HOOKS
// One-shot flag: next_block consumes it with an atomic exchange, so arming it trips exactly one
// call.
std::atomic<bool> g_panic_on_next_block{false};
#endif

// Everything behind the object: the stream, its lock, and the flags read without it.
struct BlockReaderState {
  std::mutex lock;
  bool poisoned = false;  // guarded by lock
  // Reset by close and by an out-of-memory failure; once it is empty, next_block returns None
  // instead of failing.
  std::optional<BlockReader> reader;  // guarded by lock; empty after close
  // Copied from the parsed options at construction and read without the mutex, since nothing
  // changes them afterwards.
  bool return_samples = false;
  bool return_variants = false;
  // Captured inside the constructor's guarded body, before ReadingNoteScope forgets it, and noted
  // again at the start of each next_block so that a MemoryError there names the source.
  std::string reading;  // what the stream reads, for a MemoryError's message
};

// The Python object holds only a header and a pointer, because the mutex and optional reader need
// real construction, which tp_alloc's raw memory does not give.
struct BlockReaderObject {
  PyObject_HEAD
  BlockReaderState* state;
};

PyTypeObject* g_block_reader_type = nullptr;

// Valid only for objects made by block_reader_new, which sets the state pointer right after
// allocation.
BlockReaderState& state_of(PyObject* self) {
  return *reinterpret_cast<BlockReaderObject*>(self)->state;
}

// Returns nullopt when the text cannot be read or the kind does not parse; a parse failure is
// converted into the matching Python exception.
std::optional<bool> haplotype_kind(PyObject* kind_text) {
  bool ok = false;
  const std::string_view kind = utf8_view(kind_text, ok);
  if (!ok) return std::nullopt;
  const Result<bool> haplotype = parse_genotype_kind(kind);
  if (!haplotype.ok()) {
    tamsu_error_to_py(haplotype.error());
    return std::nullopt;
  }
  return haplotype.value();
}

PyObject* block_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"format", "members", "kind", "sparse", "options", "block_size",
                                   nullptr};
  PyObject *format = nullptr, *members = nullptr, *kind = nullptr, *sparse = nullptr,
           *options = nullptr, *block_size_object = nullptr;
  // The O! type checks make the parser reject wrong types, so later code can treat format and kind
  // as str, members and options as dict, and sparse as exactly Py_True or Py_False.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O!O!O!O!O:_BlockReader",
                                   const_cast<char**>(keywords), &PyUnicode_Type, &format,
                                   &PyDict_Type, &members, &PyUnicode_Type, &kind, &PyBool_Type,
                                   &sparse, &PyDict_Type, &options, &block_size_object)) {
    return nullptr;
  }
  // Parsed before the guarded body, so a bad block_size fails before the source is resolved.
  const std::optional<std::uint64_t> block_size = index_to_u64(block_size_object, "block_size");
  if (!block_size) return nullptr;

  return catch_internal_panic([&]() -> PyObject* {
    const std::optional<SourceFormat> source_format = source_format_from_py(format);
    if (!source_format) return nullptr;
    std::optional<SourceMembers> resolved = resolve_source_members(*source_format, members);
    if (!resolved) return nullptr;
    const std::optional<bool> haplotype = haplotype_kind(kind);
    if (!haplotype) return nullptr;
    std::optional<ReadOptions> parsed = block_options(options);
    if (!parsed) return nullptr;
    const bool return_samples = parsed->return_samples;
    const bool return_variants = parsed->return_variants;
    // return_samples and return_variants are copied out first because the options are moved into
    // the request here.
    BlockReadOptions request =
        to_block_read_options(std::move(*parsed), *haplotype, sparse == Py_True);

    std::optional<Result<BlockReader>> opened;
    {
      // Other Python threads run while the files are opened; the optional lets the Result outlive
      // the scope that released the lock.
      ReleasedGil released;
      opened.emplace(BlockReader::open(*resolved, std::move(request), *block_size));
    }
    if (!opened->ok()) return tamsu_error_to_py(opened->error());

    // Allocated only after a successful open, so a failed open leaves no half-built object.
    auto* self = reinterpret_cast<BlockReaderObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->state = new BlockReaderState();
    self->state->reader.emplace(std::move(*opened).value());
    self->state->return_samples = return_samples;
    self->state->return_variants = return_variants;
    self->state->reading = noted_reading();
    return reinterpret_cast<PyObject*>(self);
  });
}

void block_reader_dealloc(PyObject* self) {
  InterpreterLockSpan holding_the_lock;
  // Dropping the state drops any open session and closes its files.
  delete reinterpret_cast<BlockReaderObject*>(self)->state;
  // Instances of a PyType_FromSpec heap type hold a reference to their type, which is dropped here
  // after the memory is freed.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Runs `body` with the object's lock held and the interpreter lock released. An
// internal abort escaping the body poisons the object before it propagates.
template <class Body>
auto run_locked(BlockReaderState& state, Body&& body) -> decltype(body()) {
  // The interpreter lock is released before waiting on the mutex, so a thread blocked behind
  // another thread's read does not stall every Python thread.
  ReleasedGil released;
  std::lock_guard<std::mutex> guard(state.lock);
  // Once the state is poisoned, both next_block and close return this error, so the reader is
  // dropped only when the object is deallocated.
  if (state.poisoned) return TamsuError::internal(kPoisonedMessage);
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // Running out of memory breaks no invariant: the stream ends there, as after any
    // other error, its files are closed at once, and the object stays usable.
    state.reader.reset();
    throw;
  } catch (...) {
    // Any other exception, including an internal abort, marks the state broken before
    // catch_internal_panic reports it as KilnInternalError.
    state.poisoned = true;
    throw;
  }
}

PyObject* block_reader_next_block(PyObject* self, PyObject*) {
  return catch_internal_panic([&]() -> PyObject* {
    BlockReaderState& state = state_of(self);
    note_reading(state.reading);
    Result<std::optional<BlockOutput>> result =
        run_locked(state, [&]() -> Result<std::optional<BlockOutput>> {
          // A closed or memory-exhausted reader reports the end of the stream as an empty
          // optional.
          if (!state.reader) return std::optional<BlockOutput>();
#ifdef TAMSU_TEST_HOOKS
          if (g_panic_on_next_block.exchange(false)) panic("test hook: session invariant broken");
#endif
          return state.reader->next_block();
        });
    if (!result.ok()) return tamsu_error_to_py(result.error());
    // An empty optional means the stream has ended, and the caller sees None.
    if (!result.value()) Py_RETURN_NONE;
    // Each block is either dense or sparse; the matrix is moved into its Python conversion
    // together with the sample and variant flags chosen at construction.
    return std::visit(
        Overloaded{
            [&](DenseGenotypeMatrix& matrix) {
              return dense_matrix_to_py(std::move(matrix), state.return_samples,
                                        state.return_variants);
            },
            [&](SparseGenotypeMatrix& matrix) {
              return sparse_matrix_to_py(std::move(matrix), state.return_samples,
                                         state.return_variants);
            },
        },
        *result.value());
  });
}

PyObject* block_reader_close(PyObject* self, PyObject*) {
  return catch_internal_panic([&]() -> PyObject* {
    BlockReaderState& state = state_of(self);
    std::optional<BlockReader> taken;
    const Status status = run_locked(state, [&]() -> Status {
      // Moving out of an optional leaves it engaged with a moved-from reader, hence the reset that
      // follows.
      taken = std::move(state.reader);
      state.reader.reset();
      return ok_status();
    });
    if (!status.ok()) return tamsu_error_to_py(status.error());
    {
      // Closing the session's files happens outside the object's lock.
      ReleasedGil released;
      // Destroying the taken reader closes its files with both locks free, so a slow close blocks
      // neither other Python threads nor other calls on this object.
      taken.reset();
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef g_block_reader_methods[] = {
    {"next_block", block_reader_next_block, METH_NOARGS, "next_block($self)\n--\n\n"},
    {"close", block_reader_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Only the default flags are set, so Python code cannot subclass the type.
PyType_Slot g_block_reader_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(block_reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(block_reader_dealloc)},
    {Py_tp_methods, g_block_reader_methods},
    {Py_tp_doc, const_cast<char*>(
                    "_BlockReader(format, members, kind, sparse, options, block_size)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec g_block_reader_spec = {
    "tamsu._kiln._BlockReader", sizeof(BlockReaderObject), 0, Py_TPFLAGS_DEFAULT,
    g_block_reader_slots,
};

}  // namespace

int ready_block_reader_type() {
  // Idempotent: a second call keeps the type that was already created.
  if (g_block_reader_type != nullptr) return 0;
  g_block_reader_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_block_reader_spec));
  return g_block_reader_type == nullptr ? -1 : 0;
}

int add_block_reader_class(PyObject* module) {
  // Must follow ready_block_reader_type; the module takes its own reference and the global keeps
  // the original.
  return PyModule_AddObjectRef(module, "_BlockReader",
                               reinterpret_cast<PyObject*>(g_block_reader_type));
}

PyTypeObject* block_reader_type() { return g_block_reader_type; }

#ifdef TAMSU_TEST_HOOKS
// Only sets the flag; the next next_block call consumes it.
void arm_block_reader_panic_for_tests() { g_panic_on_next_block = true; }
#endif

}  // namespace tamsu::py
