#include "options.hpp"

#include <cmath>

#include "block_reader.hpp"
#include "errors.hpp"

namespace tamsu::py {

namespace {

// The value under `key`, borrowed; nullptr when absent (check PyErr_Occurred).
PyObject* lookup(PyObject* dict, const char* key) {
  PyRef name(PyUnicode_FromString(key));
  if (!name) return nullptr;
  return PyDict_GetItemWithError(dict, name.get());
}

// Absent and None both mean "not given".
PyObject* lookup_optional(PyObject* dict, const char* key, bool& failed) {
  PyObject* value = lookup(dict, key);
  failed = value == nullptr && PyErr_Occurred();
  return value == Py_None ? nullptr : value;
}

std::optional<std::string> owned_text(PyObject* text) {
  bool ok = false;
  const std::string_view view = utf8_view(text, ok);
  if (!ok) return std::nullopt;
  return std::string(view);
}

std::optional<std::string> required_str(PyObject* value, const char* what) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  return owned_text(value);
}

bool parse_samples(PyObject* options, ReadOptions& out) {
  bool failed = false;
  PyObject* value = lookup_optional(options, "samples", failed);
  if (failed) return false;
  if (value == nullptr) return true;
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "samples must be a sequence of str, not a single str");
    return false;
  }
  if (!PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "samples must be a sequence of str, not %.200s",
                 Py_TYPE(value)->tp_name);
    return false;
  }
  PyRef items(PySequence_Fast(value, "samples must be a sequence of str"));
  if (!items) return false;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::string> samples;
  samples.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    std::optional<std::string> text = required_str(item, "samples items");
    if (!text) return false;
    samples.push_back(std::move(*text));
  }
  out.samples = std::move(samples);
  return true;
}

bool parse_filter(PyObject* options, ReadOptions& out) {
  bool failed = false;
  PyObject* value = lookup_optional(options, "variants", failed);
  if (failed) return false;
  if (value == nullptr) return true;
  std::optional<filter::Json> json = py_to_json_value(value);
  if (!json) return false;
  Result<filter::VariantFilter> compiled = filter::VariantFilter::from_json_value(*json);
  if (!compiled.ok()) {
    tamsu_error_to_py(compiled.error());
    return false;
  }
  out.filter = std::move(compiled).value();
  return true;
}

bool parse_dosage(PyObject* options, ReadOptions& out) {
  PyObject* value = lookup(options, "dosage");
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, "missing option: dosage");
    return false;
  }
  std::optional<std::string> text = required_str(value, "dosage");
  if (!text) return false;
  const Result<bool> dosage = parse_dosage_source(*text);
  if (!dosage.ok()) {
    tamsu_error_to_py(dosage.error());
    return false;
  }
  out.dosage = dosage.value();
  return true;
}

bool parse_missing(PyObject* options, ReadOptions& out) {
  bool failed = false;
  PyObject* value = lookup_optional(options, "missing", failed);
  if (failed) return false;
  if (value == nullptr) return true;
  std::optional<std::string> text = required_str(value, "missing");
  if (!text) return false;
  if (*text == "raise") {
    out.missing = MissingDataPolicy::raise;
  } else if (*text == "nan") {
    out.missing = MissingDataPolicy::nan;
  } else if (*text == "impute") {
    out.missing = MissingDataPolicy::impute;
  } else {
    tamsu_error_to_py(TamsuError::invalid_option("unsupported missing-data policy: " + *text));
    return false;
  }
  return true;
}

std::optional<std::uint64_t> window_bound(PyObject* window, const char* key) {
  PyObject* value = lookup(window, key);
  if (value == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_KeyError, "missing variant_window.%s", key);
    }
    return std::nullopt;
  }
  if (!PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "variant_window.%s must be int, not %.200s", key,
                 Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  const unsigned long long bound = PyLong_AsUnsignedLongLong(value);
  if (bound == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(bound);
}

bool parse_window(PyObject* options, ReadOptions& out) {
  bool failed = false;
  PyObject* value = lookup_optional(options, "variant_window", failed);
  if (failed) return false;
  if (value == nullptr) return true;
  if (!PyDict_Check(value)) {
    PyErr_Format(PyExc_TypeError, "variant_window must be dict, not %.200s",
                 Py_TYPE(value)->tp_name);
    return false;
  }
  const std::optional<std::uint64_t> start = window_bound(value, "start");
  if (!start) return false;
  const std::optional<std::uint64_t> length = window_bound(value, "len");
  if (!length) return false;
  out.window = VariantWindow{*start, *length};
  return true;
}

std::optional<filter::Json> json_from_dict(PyObject* dict) {
  filter::Json object = filter::Json::object();
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "filter IR object keys must be str, not %.200s",
                   Py_TYPE(key)->tp_name);
      return std::nullopt;
    }
    std::optional<std::string> name = owned_text(key);
    if (!name) return std::nullopt;
    std::optional<filter::Json> converted = py_to_json_value(value);
    if (!converted) return std::nullopt;
    object[std::move(*name)] = std::move(*converted);
  }
  return object;
}

std::optional<filter::Json> json_from_sequence(PyObject* sequence) {
  filter::Json array = filter::Json::array();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence);
  for (Py_ssize_t i = 0; i < count; ++i) {
    std::optional<filter::Json> converted = py_to_json_value(PySequence_Fast_GET_ITEM(sequence, i));
    if (!converted) return std::nullopt;
    array.push_back(std::move(*converted));
  }
  return array;
}

std::optional<filter::Json> json_from_container(PyObject* object) {
  // Nested containers recurse; Python's recursion limit bounds the depth and turns an
  // over-deep filter into RecursionError instead of exhausting the C stack.
  if (Py_EnterRecursiveCall(" while converting filter IR")) return std::nullopt;
  std::optional<filter::Json> result =
      PyDict_Check(object) ? json_from_dict(object) : json_from_sequence(object);
  Py_LeaveRecursiveCall();
  return result;
}

}  // namespace

std::optional<filter::Json> py_to_json_value(PyObject* object) {
  if (object == Py_None) return filter::Json(nullptr);
  if (PyBool_Check(object)) return filter::Json(object == Py_True);
  if (PyUnicode_Check(object)) {
    std::optional<std::string> text = owned_text(object);
    if (!text) return std::nullopt;
    return filter::Json(std::move(*text));
  }
  if (PyLong_Check(object)) {
    const long long value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred()) return std::nullopt;
    return filter::Json(static_cast<std::int64_t>(value));
  }
  if (PyFloat_Check(object)) {
    const double value = PyFloat_AsDouble(object);
    if (!std::isfinite(value)) {
      PyErr_SetString(PyExc_ValueError, "filter IR contains a non-finite float");
      return std::nullopt;
    }
    return filter::Json(value);
  }
  if (PyDict_Check(object)) return json_from_container(object);
  if (PyList_Check(object) || PyTuple_Check(object)) return json_from_container(object);
  PyErr_SetString(PyExc_ValueError, "filter IR must contain only JSON-compatible values");
  return std::nullopt;
}

std::optional<bool> bool_option(PyObject* options, const char* key) {
  bool failed = false;
  PyObject* value = lookup_optional(options, key, failed);
  if (failed) return std::nullopt;
  if (value == nullptr) return false;
  if (!PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be bool, not %.200s", key, Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  return value == Py_True;
}

std::optional<ReadOptions> block_options(PyObject* options) {
  ReadOptions out;
  if (!parse_samples(options, out) || !parse_filter(options, out) || !parse_dosage(options, out) ||
      !parse_missing(options, out)) {
    return std::nullopt;
  }
  const std::optional<bool> return_samples = bool_option(options, "return_samples");
  if (!return_samples) return std::nullopt;
  const std::optional<bool> return_variants = bool_option(options, "return_variants");
  if (!return_variants) return std::nullopt;
  out.return_samples = *return_samples;
  out.return_variants = *return_variants;
  return out;
}

std::optional<ReadOptions> read_options(PyObject* options) {
  std::optional<ReadOptions> out = block_options(options);
  if (!out || !parse_window(options, *out)) return std::nullopt;
  return out;
}

}  // namespace tamsu::py
