/*
 * Turns the options dictionary of a read into a ReadOptions value. Each option has its own parser,
 * and most of them leave the default in place when the key is absent or None. Each parser returns
 * false with a Python exception set on failure. block_options runs the shared parsers in a fixed
 * order and stops at the first failure; read_options then adds the two window options. The
 * "variants" filter is turned from nested dicts, lists and tuples into filter::Json by an explicit
 * stack before the filter compiler sees it. to_block_read_options moves the result into the
 * request passed below the binding.
 */
#include "py/options.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "py/errors.hpp"
#include "core/filter/ir.hpp"

namespace tamsu::py {

namespace {

// The value under `key`, borrowed; nullptr when absent (check PyErr_Occurred).
PyObject* lookup(PyObject* dict, const char* key) {
  // PyDict_GetItemWithError needs a str object as the key. If building it fails, an error is left
  // set, so callers tell failure from absence through PyErr_Occurred.
  PyRef name(PyUnicode_FromString(key));
  if (!name) return nullptr;
  return PyDict_GetItemWithError(dict, name.get());
}

// Absent and None both mean "not given".
PyObject* lookup_optional(PyObject* dict, const char* key, bool& failed) {
  PyObject* value = lookup(dict, key);
  // Set only when the lookup raised; a key that is simply missing returns nullptr with no error.
  failed = value == nullptr && PyErr_Occurred();
  // None is folded into absence here, so every optional option treats key=None exactly like an
  // omitted key.
  return value == Py_None ? nullptr : value;
}

// The view points into the str object's UTF-8 buffer, so it is copied into a string that outlives
// the object. When the conversion fails, ok stays false and nullopt is returned.
std::optional<std::string> owned_text(PyObject* text) {
  bool ok = false;
  const std::string_view view = utf8_view(text, ok);
  if (!ok) return std::nullopt;
  return std::string(view);
}

// The type is checked first so the TypeError names the option; for example missing=3 gives
// "missing must be str, not int".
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
  // A str is itself a sequence, so it is rejected before the sequence check. Otherwise
  // samples="abc" would be read as the three samples a, b and c.
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "samples must be a sequence of str, not a single str");
    return false;
  }
  if (!PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "samples must be a sequence of str, not %.200s",
                 Py_TYPE(value)->tp_name);
    return false;
  }
  // PySequence_Fast yields a list or tuple, as a new reference, so the fast macros can index it;
  // the items it returns are borrowed from it.
  PyRef items(PySequence_Fast(value, "samples must be a sequence of str"));
  if (!items) return false;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::string> samples;
  samples.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    std::optional<std::string> text = required_str(item, "samples items");
    // One non-str item fails the whole option, and out.samples is left untouched.
    if (!text) return false;
    samples.push_back(std::move(*text));
  }
  // An empty sequence still sets an empty vector, which differs from an absent key (nullopt).
  out.samples = std::move(samples);
  return true;
}

bool parse_filter(PyObject* options, ReadOptions& out) {
  bool failed = false;
  PyObject* value = lookup_optional(options, "variants", failed);
  if (failed) return false;
  if (value == nullptr) return true;
  // A conversion failure has already set the Python error. A compile failure is an engine error
  // that tamsu_error_to_py translates.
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
  // Unlike the other options, dosage has no default: an absent key raises KeyError, and a lookup
  // that raised keeps its own error. None is not folded into absence here, so dosage=None becomes
  // a TypeError in required_str.
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, "missing option: dosage");
    return false;
  }
  std::optional<std::string> text = required_str(value, "dosage");
  if (!text) return false;
  // Text that parse_dosage_source rejects comes back as an engine error rather than a Python one.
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
  // Matching is exact and case-sensitive, so "NaN" or "Raise" falls through to the
  // unsupported-policy error.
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

// An optional text option through its engine parser; absent and None keep `out`.
template <class T, class Parse>
bool parse_text_option(PyObject* options, const char* key, Parse&& parse, T& out) {
  bool failed = false;
  PyObject* value = lookup_optional(options, key, failed);
  if (failed) return false;
  if (value == nullptr) return true;
  std::optional<std::string> text = required_str(value, key);
  if (!text) return false;
  // parse is any callable taking the text and returning Result<T>. out is assigned only after
  // success, so a rejected value leaves the default intact.
  Result<T> parsed = parse(*text);
  if (!parsed.ok()) {
    tamsu_error_to_py(parsed.error());
    return false;
  }
  out = parsed.value();
  return true;
}

// The value type and the dosage fallback, then whether the value type holds the read.
bool parse_output_options(PyObject* options, ReadOptions& out) {
  if (!parse_text_option(options, "dtype", parse_output_dtype, out.dtype) ||
      !parse_text_option(options, "dosage_fallback", parse_dosage_fallback,
                         out.dosage_fallback)) {
    return false;
  }
  // This check sees the final dtype, dosage and missing values, so it must run after parse_dosage
  // and parse_missing. The order in block_options guarantees that.
  const Status fits = check_output_dtype(out.dtype, out.dosage, out.missing);
  if (!fits.ok()) {
    tamsu_error_to_py(fits.error());
    return false;
  }
  return true;
}

// The integer under `key` of the option dictionary `owner` (KeyError when absent).
std::optional<std::uint64_t> required_bound(PyObject* dict, const char* owner, const char* key) {
  PyObject* value = lookup(dict, key);
  // The value is named as owner.key, for example "variant_window.start", in both the KeyError and
  // index_to_u64's TypeError.
  const std::string what = std::string(owner) + "." + key;
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_KeyError, "missing %s", what.c_str());
    return std::nullopt;
  }
  return index_to_u64(value, what.c_str());
}

// The dictionary under `key`, borrowed; nullptr when absent or None (check
// PyErr_Occurred), TypeError when it is not a dict.
PyObject* optional_dict(PyObject* options, const char* key, bool& failed) {
  PyObject* value = lookup_optional(options, key, failed);
  if (failed || value == nullptr) return nullptr;
  // failed is set here too, so callers treat a wrong type like a failed lookup instead of an
  // absent key.
  if (!PyDict_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be dict, not %.200s", key, Py_TYPE(value)->tp_name);
    failed = true;
    return nullptr;
  }
  return value;
}

using BoundPair = std::pair<std::uint64_t, std::uint64_t>;

// A dict of two required unsigned bounds under `key`; `pair` stays empty when the key is
// absent. False with the Python error set.
bool parse_bound_pair(PyObject* options, const char* key, const char* first, const char* second,
                      std::optional<BoundPair>& pair) {
  bool failed = false;
  PyObject* value = optional_dict(options, key, failed);
  if (failed) return false;
  if (value == nullptr) return true;
  // The first bound is read before the second, so a dict missing both keys reports only the first
  // one.
  const std::optional<std::uint64_t> low = required_bound(value, key, first);
  if (!low) return false;
  const std::optional<std::uint64_t> high = required_bound(value, key, second);
  if (!high) return false;
  pair.emplace(*low, *high);
  return true;
}

// "threads": absent or None is one thread (the caller's); an integer that does not fit
// in 64 bits is an OverflowError, zero or less an invalid option.
bool parse_threads(PyObject* options, ReadOptions& out) {
  bool failed = false;
  PyObject* value = lookup_optional(options, "threads", failed);
  if (failed) return false;
  if (value == nullptr) return true;
  // bool is a subclass of int, so threads=True passes this check and counts as 1.
  if (!PyIndex_Check(value)) {
    PyErr_Format(PyExc_TypeError, "threads must be int, not %.200s", Py_TYPE(value)->tp_name);
    return false;
  }
  PyRef integer(PyNumber_Index(value));
  if (!integer) return false;
  // -1 is both a valid value and the error sentinel of PyLong_AsLongLong, hence the PyErr_Occurred
  // test. For example, threads=-1 passes here with no error and is rejected by parse_thread_count.
  const long long count = PyLong_AsLongLong(integer.get());
  if (count == -1 && PyErr_Occurred()) return false;
  const Result<std::uint32_t> threads = parse_thread_count(count);
  if (!threads.ok()) {
    tamsu_error_to_py(threads.error());
    return false;
  }
  out.threads = threads.value();
  return true;
}

bool parse_window(PyObject* options, ReadOptions& out) {
  std::optional<BoundPair> window;
  // The keys start and len are passed to VariantWindow in that order.
  if (!parse_bound_pair(options, "variant_window", "start", "len", window)) return false;
  if (window) out.window = VariantWindow{window->first, window->second};
  return true;
}

bool parse_window_offsets(PyObject* options, ReadOptions& out) {
  std::optional<BoundPair> offsets;
  // The keys start and end are passed to WindowOffsets in that order.
  if (!parse_bound_pair(options, "window_offsets", "start", "end", offsets)) return false;
  if (offsets) out.window_offsets = WindowOffsets{offsets->first, offsets->second};
  return true;
}

std::optional<filter::Json> json_from_scalar(PyObject* object) {
  if (object == Py_None) return filter::Json(nullptr);
  // bool is tested before int because True is also an int and would otherwise become the number 1.
  if (PyBool_Check(object)) return filter::Json(object == Py_True);
  if (PyUnicode_Check(object)) {
    std::optional<std::string> text = owned_text(object);
    if (!text) return std::nullopt;
    return filter::Json(std::move(*text));
  }
  if (PyLong_Check(object)) {
    // An int outside the long long range raises OverflowError here.
    const long long value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred()) return std::nullopt;
    return filter::Json(static_cast<std::int64_t>(value));
  }
  if (PyFloat_Check(object)) {
    const double value = PyFloat_AsDouble(object);
    // JSON has no representation for these values, so float("nan") or float("inf") is refused
    // instead of being passed on.
    if (!std::isfinite(value)) {
      PyErr_SetString(PyExc_ValueError, "filter IR contains a non-finite float");
      return std::nullopt;
    }
    return filter::Json(value);
  }
  // Any other type, such as bytes or a set, ends here.
  PyErr_SetString(PyExc_ValueError, "filter IR must contain only JSON-compatible values");
  return std::nullopt;
}

bool is_container(PyObject* object) {
  // The Check forms also accept subclasses; other iterables such as a generator are not containers
  // and fail in json_from_scalar.
  return PyDict_Check(object) || PyList_Check(object) || PyTuple_Check(object);
}

// One container being converted: its items (key/value pairs for a dict), the next item,
// and the JSON built so far.
struct ContainerFrame {
  // A new reference that keeps the items alive while the frame is on the stack. For a dict it is a
  // list of (key, value) tuples from PyDict_Items; otherwise it is the list or tuple from
  // PySequence_Fast.
  PyRef items;
  bool is_object = false;
  // The index into items of the next item to convert; when it reaches the item count, the frame is
  // finished.
  Py_ssize_t next = 0;
  filter::Json value;
  std::string pending_key;  // the key under which the child being converted goes
};

std::optional<ContainerFrame> open_frame(PyObject* container) {
  ContainerFrame frame;
  frame.is_object = PyDict_Check(container);
  frame.items = PyRef(frame.is_object ? PyDict_Items(container)
                                      : PySequence_Fast(container, "filter IR sequence"));
  if (!frame.items) return std::nullopt;
  // The container type is set before any item is added, so an empty dict gives {} and an empty
  // list or tuple gives [].
  frame.value = frame.is_object ? filter::Json::object() : filter::Json::array();
  return frame;
}

void add_to_frame(ContainerFrame& frame, filter::Json&& child) {
  if (frame.is_object) {
    // pending_key was set by next_item when this child's item was taken. For a nested container,
    // the key waits on the parent frame until the child's frame is popped. Moving it out leaves
    // the key empty for the next item.
    frame.value[std::move(frame.pending_key)] = std::move(child);
  } else {
    frame.value.push_back(std::move(child));
  }
}

// The next item of the frame: its value object (borrowed), with the key taken for an
// object; nullptr with no error set when the frame is done.
PyObject* next_item(ContainerFrame& frame, bool& failed) {
  failed = false;
  PyObject* items = frame.items.get();
  // For a dict, items is the list from PyDict_Items, so the list macros apply.
  const Py_ssize_t count =
      frame.is_object ? PyList_GET_SIZE(items) : PySequence_Fast_GET_SIZE(items);
  if (frame.next >= count) return nullptr;
  PyObject* item = frame.is_object ? PyList_GET_ITEM(items, frame.next)
                                   : PySequence_Fast_GET_ITEM(items, frame.next);
  ++frame.next;
  if (!frame.is_object) return item;
  // Each dict item is a (key, value) tuple.
  PyObject* key = PyTuple_GET_ITEM(item, 0);
  // JSON object keys are strings, so a dict such as {1: "x"} is refused.
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "filter IR object keys must be str, not %.200s",
                 Py_TYPE(key)->tp_name);
    failed = true;
    return nullptr;
  }
  std::optional<std::string> name = owned_text(key);
  if (!name) {
    failed = true;
    return nullptr;
  }
  frame.pending_key = std::move(*name);
  return PyTuple_GET_ITEM(item, 1);
}

// Converts nested containers with an explicit stack rather than native recursion, so a
// filter nested any number of levels deep cannot exhaust the C stack here; the filter
// compiler then refuses what nests too deeply.
std::optional<filter::Json> json_from_container(PyObject* root) {
  std::vector<ContainerFrame> stack;
  std::optional<ContainerFrame> first = open_frame(root);
  if (!first) return std::nullopt;
  stack.push_back(std::move(*first));
  // Trace for [1, [2]]: the root array takes 1; [2] pushes a child frame, which takes 2 and then
  // runs out of items. The child is popped and added to the root as [2]. The root then runs out,
  // the stack is empty, and [1, [2]] is returned.
  while (true) {
    // frame refers into the vector, so it is used only until the next push_back, which may
    // reallocate. After a push the loop continues and takes back() again.
    ContainerFrame& frame = stack.back();
    bool failed = false;
    PyObject* item = next_item(frame, failed);
    if (failed) return std::nullopt;
    if (item == nullptr) {
      // The value is moved out before pop_back destroys the frame that holds it.
      filter::Json done = std::move(frame.value);
      stack.pop_back();
      if (stack.empty()) return done;
      add_to_frame(stack.back(), std::move(done));
      continue;
    }
    if (is_container(item)) {
      std::optional<ContainerFrame> child = open_frame(item);
      if (!child) return std::nullopt;
      stack.push_back(std::move(*child));
      continue;
    }
    std::optional<filter::Json> scalar = json_from_scalar(item);
    if (!scalar) return std::nullopt;
    add_to_frame(frame, std::move(*scalar));
  }
}

}  // namespace

std::optional<filter::Json> py_to_json_value(PyObject* object) {
  // A top-level scalar is also accepted, so the filter may be a bare value as well as a container.
  if (is_container(object)) return json_from_container(object);
  return json_from_scalar(object);
}

std::optional<std::uint64_t> index_to_u64(PyObject* value, const char* what) {
  if (!PyIndex_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be int, not %.200s", what, Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  PyRef integer(PyNumber_Index(value));
  if (!integer) return std::nullopt;
  const unsigned long long bound = PyLong_AsUnsignedLongLong(integer.get());
  // PyLong_AsUnsignedLongLong raises OverflowError for negatives and for values of 2**64 or more.
  // Because the sentinel equals the largest valid value, PyErr_Occurred is what tells them apart;
  // for example, -1 fails here.
  if (bound == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(bound);
}

BlockReadOptions to_block_read_options(ReadOptions&& options, bool haplotype, bool sparse) {
  BlockReadOptions request;
  // samples and filter are moved, so the ReadOptions passed in is spent after this call.
  request.samples = std::move(options.samples);
  request.filter = std::move(options.filter);
  request.window = options.window;
  request.window_offsets = options.window_offsets;
  // The kind combines the caller's haplotype and sparse choice with the parsed dosage flag.
  request.kind = read_kind(haplotype, options.dosage, sparse);
  request.return_samples = options.return_samples;
  request.return_variants = options.return_variants;
  request.missing = options.missing;
  request.dtype = options.dtype;
  request.dosage_fallback = options.dosage_fallback;
  request.threads = options.threads;
  return request;
}

std::optional<bool> bool_option(PyObject* options, const char* key) {
  bool failed = false;
  PyObject* value = lookup_optional(options, key, failed);
  if (failed) return std::nullopt;
  // An absent key or None means false.
  if (value == nullptr) return false;
  // Only a real bool is accepted, so 1 or "yes" is a TypeError.
  if (!PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be bool, not %.200s", key, Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  return value == Py_True;
}

std::optional<ReadOptions> block_options(PyObject* options) {
  ReadOptions out;
  // The || chain stops at the first failing parser, leaving only that option's error set.
  if (!parse_samples(options, out) || !parse_filter(options, out) || !parse_dosage(options, out) ||
      !parse_missing(options, out) || !parse_output_options(options, out) ||
      !parse_threads(options, out)) {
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
  // The two window options are parsed only here, so block_options leaves window and window_offsets
  // unset.
  if (!out || !parse_window(options, *out) || !parse_window_offsets(options, *out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tamsu::py
