// The tamsu._kiln extension module: exception classes, functions and classes.
#include "py/python.hpp"

#include "io/dispatch/block_reader.hpp"
#include "io/dispatch/support.hpp"
#include "py/block_reader_class.hpp"
#include "py/errors.hpp"
#include "py/numpy_api.hpp"
#include "py/output.hpp"
#include "py/reads.hpp"
#include "py/source.hpp"

namespace tamsu::py {
namespace {

// Returns a new str; METH_NOARGS passes no argument, hence the ignored second parameter.
PyObject* backend_name(PyObject*, PyObject*) { return PyUnicode_FromString("tamsu-io"); }

// Validates in a fixed order (format, kind, dosage, then the combination) and stops at the first
// failure, so at most one error is raised.
PyObject* validate_read_support_body(PyObject* format_text, PyObject* kind_text,
                                     PyObject* dosage_text, PyObject* sparse_flag) {
  const std::optional<SourceFormat> format = source_format_from_py(format_text);
  if (!format) return nullptr;
  // utf8_view reports failure through ok rather than through its return value, so ok is checked
  // after each call.
  bool ok = false;
  const std::string_view kind = utf8_view(kind_text, ok);
  if (!ok) return nullptr;
  const Result<bool> haplotype = parse_genotype_kind(kind);
  if (!haplotype.ok()) return tamsu_error_to_py(haplotype.error());
  const std::string_view dosage_name = utf8_view(dosage_text, ok);
  if (!ok) return nullptr;
  const Result<bool> dosage = parse_dosage_source(dosage_name);
  if (!dosage.ok()) return tamsu_error_to_py(dosage.error());
  // Comparing with Py_True is exact here because the parser accepted only bool objects, which are
  // always Py_True or Py_False.
  const Status supported =
      validate_block_support(*format, haplotype.value(), dosage.value(), sparse_flag == Py_True);
  if (!supported.ok()) return tamsu_error_to_py(supported.error());
  Py_RETURN_NONE;
}

PyObject* validate_read_support(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"format", "kind", "dosage", "sparse", nullptr};
  PyObject* format_text = nullptr;
  PyObject* kind_text = nullptr;
  PyObject* dosage_text = nullptr;
  PyObject* sparse_flag = nullptr;
  // Every argument is required and type-checked by O!, so the body never sees a non-str text or a
  // non-bool flag.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O!O!O!:validate_read_support",
                                   const_cast<char**>(keywords), &PyUnicode_Type, &format_text,
                                   &PyUnicode_Type, &kind_text, &PyUnicode_Type, &dosage_text,
                                   &PyBool_Type, &sparse_flag)) {
    return nullptr;
  }
  // Wrapped so that a C++ exception from parsing or validation becomes MemoryError or
  // KilnInternalError instead of reaching the interpreter.
  return catch_internal_panic([&] {
    return validate_read_support_body(format_text, kind_text, dosage_text, sparse_flag);
  });
}

// Keyword-taking functions have three parameters, but PyMethodDef stores a two-parameter
// PyCFunction. Casting through a plain function pointer type avoids the direct-cast warning, and
// METH_KEYWORDS makes CPython call the function with three arguments.
PyCFunction as_method(PyObject* (*function)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The null entry ends the table, and add_functions stops there.
PyMethodDef kMethods[] = {
    {"backend_name", backend_name, METH_NOARGS,
     "backend_name()\n--\n\nReturn the Kiln IO backend name for Python diagnostics."},
    {"validate_read_support", as_method(validate_read_support),
     METH_VARARGS | METH_KEYWORDS,
     "validate_read_support(format, kind, dosage, sparse)\n--\n\n"
     "Validate whether a source/read representation is supported by the Kiln backend."},
    {"read_metadata", as_method(read_metadata), METH_VARARGS | METH_KEYWORDS,
     "read_metadata(format, members)\n--\n\n"
     "Read source metadata and convert it into Python-owned Arrow stream wrappers."},
    {"read_dense", as_method(read_dense), METH_VARARGS | METH_KEYWORDS,
     "read_dense(format, members, options)\n--\n\nRead dense genotypes from a resolved source."},
    {"read_sparse", as_method(read_sparse), METH_VARARGS | METH_KEYWORDS,
     "read_sparse(format, members, options)\n--\n\nRead sparse genotypes from a resolved source."},
    {"read_haplotypes_dense", as_method(read_haplotypes_dense), METH_VARARGS | METH_KEYWORDS,
     "read_haplotypes_dense(format, members, options)\n--\n\n"
     "Read dense haplotype rows from a resolved source."},
    {"read_haplotypes_sparse", as_method(read_haplotypes_sparse), METH_VARARGS | METH_KEYWORDS,
     "read_haplotypes_sparse(format, members, options)\n--\n\n"
     "Read sparse haplotype rows from a resolved source."},
    {"bgen_records", as_method(bgen_records), METH_VARARGS | METH_KEYWORDS,
     "bgen_records(members)\n--\n\n"
     "Scan a BGEN file's variant blocks (not their probabilities) into an Arrow frame: "
     "chromosome, position, rsid, number_of_alleles, allele1, allele2, "
     "file_start_position, size_in_bytes."},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares that the module keeps its state in globals rather than per interpreter;
// the method table is left null because add_functions adds the functions afterwards.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "tamsu._kiln",
    "Native Kiln extension module used by the pure-Python tamsu public API.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Functions are added one by one so that the exception classes come first in the
// module's namespace.
int add_functions(PyObject* module) {
  PyRef name(PyUnicode_FromString("tamsu._kiln"));
  if (!name) return -1;
  for (PyMethodDef* def = kMethods; def->ml_name != nullptr; ++def) {
    // The module becomes each function's self and name becomes its __module__; PyRef drops the
    // local reference once the module holds its own.
    PyRef function(PyCFunction_NewEx(def, module, name.get()));
    if (!function) return -1;
    if (PyModule_AddObjectRef(module, def->ml_name, function.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace
}  // namespace tamsu::py

// Types are readied before anything is added, and the exception classes go in before the functions
// so that the namespace lists them first; on any failure PyRef discards the half-built module.
PyMODINIT_FUNC PyInit__kiln() {
  using namespace tamsu::py;
  PyRef module(PyModule_Create(&kModule));
  if (!module) return nullptr;
  if (import_numpy_api() < 0 || ready_output_types() < 0 || ready_block_reader_type() < 0) {
    return nullptr;
  }
  if (add_exception_classes(module.get()) < 0) return nullptr;
  if (add_functions(module.get()) < 0) return nullptr;
  if (add_block_reader_class(module.get()) < 0) return nullptr;
  if (add_arrow_frame_class(module.get()) < 0) return nullptr;
  // Hands the single reference to the import machinery.
  return module.release();
}
