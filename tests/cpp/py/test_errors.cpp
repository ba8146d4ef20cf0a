/*
 * Registers a global gtest environment that starts the embedded interpreter once for the whole
 * test binary; the other Python-facing test files rely on it. The tests check the error bridge.
 * `catch_internal_panic` passes results and ordinary Python errors through unchanged, but turns
 * any escaping C++ exception into `KilnInternalError`. `tamsu_error_to_py` raises one class per
 * error kind with its display text, and `ensure_exception_classes` hands back the same class set
 * on every call. `fetch_exception` consumes the pending error, so each assertion sees only the
 * exception raised just before it.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "py/errors.hpp"

namespace tamsu::py {
namespace {

class EmbeddedPython : public ::testing::Environment {
 public:
  // Starts the interpreter before any test runs and finalises it after all have finished.
  void SetUp() override { Py_Initialize(); }
  void TearDown() override { Py_Finalize(); }
};

// gtest takes ownership of the environment; registering at namespace scope makes it happen before
// the tests run.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

// Takes the pending exception and returns "<qualified class name>: <message>".
std::string fetch_exception() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return "<no exception>";
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref(type), value_ref(value), traceback_ref(traceback);
  // The module and name attributes give the qualified form, e.g. `builtins.ValueError`.
  PyRef name(PyObject_GetAttrString(type, "__name__"));
  PyRef module(PyObject_GetAttrString(type, "__module__"));
  PyRef text(PyObject_Str(value));
  return std::string(PyUnicode_AsUTF8(module.get())) + "." + PyUnicode_AsUTF8(name.get()) +
         ": " + PyUnicode_AsUTF8(text.get());
}

TEST(CatchInternalPanic, PassesResultsAndPythonErrorsThrough) {
  PyObject* result = catch_internal_panic([] { return PyLong_FromLong(7); });
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(PyLong_AsLong(result), 7);
  // The returned object is a new reference that the test owns and must drop.
  Py_DECREF(result);

  EXPECT_EQ(catch_internal_panic([]() -> PyObject* {
              PyErr_SetString(PyExc_ValueError, "plain");
              return nullptr;
            }),
            nullptr);
  // A Python error set by the body is left as it is and not wrapped.
  EXPECT_EQ(fetch_exception(), "builtins.ValueError: plain");
}

TEST(CatchInternalPanic, TurnsEscapingExceptionsIntoKilnInternalError) {
  // The panic text follows the fixed prefix verbatim.
  EXPECT_EQ(catch_internal_panic([]() -> PyObject* { panic("slot 9 past width 4"); }), nullptr);
  EXPECT_EQ(fetch_exception(),
            "tamsu_py.KilnInternalError: internal Kiln backend panic: slot 9 past width 4");

  EXPECT_EQ(catch_internal_panic([]() -> PyObject* { throw std::out_of_range("vector"); }),
            nullptr);
  EXPECT_EQ(fetch_exception(), "tamsu_py.KilnInternalError: internal Kiln backend panic: vector");

  // A Python error half-set by the aborted body is replaced, not chained.
  EXPECT_EQ(catch_internal_panic([]() -> PyObject* {
              PyErr_SetString(PyExc_KeyError, "stale");
              // A thrown value that is not a standard exception has no message, so the text
              // becomes "unknown panic payload".
              throw 42;
            }),
            nullptr);
  EXPECT_EQ(fetch_exception(),
            "tamsu_py.KilnInternalError: internal Kiln backend panic: unknown panic payload");
}

struct KindCase {
  TamsuError error;
  const char* expected;
};

TEST(TamsuErrorToPy, RaisesTheClassOfEachKindWithTheDisplayText) {
  // Both `read_errno` and `invalid_source` map to `KilnInvalidSourceError`; the other kinds each
  // have their own class.
  const KindCase cases[] = {
      {TamsuError::read_errno("/data/x.bed", ENOENT),
       "tamsu_py.KilnInvalidSourceError: failed to read source /data/x.bed: No such file or "
       "directory"},
      {TamsuError::invalid_source("<filter>", "m"),
       "tamsu_py.KilnInvalidSourceError: invalid source <filter>: m"},
      {TamsuError::unsupported_representation("u"),
       "tamsu_py.KilnUnsupportedRepresentationError: u"},
      {TamsuError::missing_samples(3, 1, 2),
       "tamsu_py.KilnSampleFilterError: missing requested sample(s): requested=3 retained=1 "
       "missing=2"},
      {TamsuError::missing_data("d"), "tamsu_py.KilnMissingDataError: d"},
      {TamsuError::invalid_option("o"), "tamsu_py.KilnInvalidOptionError: o"},
      {TamsuError::internal("i"), "tamsu_py.KilnInternalError: i"},
  };
  for (const KindCase& c : cases) {
    // Raising always returns null with the exception left pending for `fetch_exception`.
    EXPECT_EQ(tamsu_error_to_py(c.error), nullptr);
    EXPECT_EQ(fetch_exception(), c.expected);
  }
}

TEST(ExceptionClasses, AreCreatedOnce) {
  const ExceptionClasses* first = ensure_exception_classes();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ensure_exception_classes(), first);
  // The sample filter class derives from `Exception` but not from `ValueError`.
  EXPECT_EQ(PyObject_IsSubclass(first->sample_filter, PyExc_Exception), 1);
  EXPECT_EQ(PyObject_IsSubclass(first->sample_filter, PyExc_ValueError), 0);
}

}  // namespace
}  // namespace tamsu::py
