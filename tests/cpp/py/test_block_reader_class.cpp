/*
 * Tests the Python block reader class after an internal panic. A test hook makes one `next_block`
 * abort, which must raise `KilnInternalError` with the panic text. From then on, every
 * `next_block` and `close` on that reader raises the poisoned-lock error. The reader is opened
 * over a tiny PLINK 1 fileset written to a per-process temporary directory. A second reader opened
 * afterwards must still return blocks, so the poisoning stays with the one instance.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "py/block_reader_class.hpp"
#include "py/errors.hpp"
#include "py/numpy_api.hpp"
#include "py/output.hpp"

namespace tamsu::py {
namespace {

// The embedded interpreter is started by test_errors.cpp's environment.

std::string fetch_exception_text() {
  // `PyErr_Fetch` clears the error indicator, so each call consumes the pending exception, and the
  // next check starts clean.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return "<no exception>";
  // Normalising turns a lazily set value into an exception instance before it is converted with
  // `str()`.
  PyErr_NormalizeException(&type, &value, &traceback);
  // These references own what `PyErr_Fetch` handed over and release it when the function returns.
  PyRef type_ref(type), value_ref(value), traceback_ref(traceback);
  PyRef text(PyObject_Str(value));
  return std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " +
         PyUnicode_AsUTF8(text.get());
}

// Three samples, four variants, no missing calls.
std::filesystem::path write_tiny_fileset() {
  // The process ID in the directory name keeps concurrent test processes from sharing files.
  const auto dir = std::filesystem::temp_directory_path() / ("tamsu_block_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "t.fam") << "f a 0 0 1 -9\nf b 0 0 2 -9\nf c 0 0 1 -9\n";
  std::ofstream(dir / "t.bim") << "1 v0 0 1 A G\n1 v1 0 2 A G\n1 v2 0 3 A G\n1 v3 0 4 A G\n";
  std::ofstream bed(dir / "t.bed", std::ios::binary);
  const unsigned char bytes[] = {0x6C, 0x1B, 0x01, 0x3F, 0x3C, 0x33, 0x0F};
  bed.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  return dir;
}

PyObject* open_reader(const std::filesystem::path& dir) {
  const std::string prefix = (dir / "t").string();
  // Builds the constructor's positional tuple: format name, a dict of bed/bim/fam paths, `"geno"`,
  // `False`, a one-entry options dict, and `1ULL` passed through `K` as unsigned long long.
  PyRef args(Py_BuildValue("(s{s:s,s:s,s:s}sO{s:s}K)", "plink1", "bed", (prefix + ".bed").c_str(),
                           "bim", (prefix + ".bim").c_str(), "fam", (prefix + ".fam").c_str(),
                           "geno", Py_False, "dosage", "hardcall", 1ULL));
  return PyObject_Call(reinterpret_cast<PyObject*>(block_reader_type()), args.get(), nullptr);
}

TEST(BlockReaderClass, InternalAbortPoisonsTheReaderForGood) {
  ASSERT_EQ(import_numpy_api(), 0) << fetch_exception_text();
  ASSERT_EQ(ready_output_types(), 0);
  ASSERT_EQ(ready_block_reader_type(), 0);
  const auto dir = write_tiny_fileset();
  PyRef reader(open_reader(dir));
  ASSERT_TRUE(reader) << fetch_exception_text();

  // A first block must succeed, so the later failure comes from the hook and not from the data.
  PyRef first(PyObject_CallMethod(reader.get(), "next_block", nullptr));
  ASSERT_TRUE(first) << fetch_exception_text();
  ASSERT_NE(first.get(), Py_None);

  // Arms the hook so the reader's next call panics inside the session.
  arm_block_reader_panic_for_tests();
  EXPECT_EQ(PyObject_CallMethod(reader.get(), "next_block", nullptr), nullptr);
  EXPECT_EQ(fetch_exception_text(),
            "KilnInternalError: internal Kiln backend panic: test hook: session "
            "invariant broken");
  const std::string poisoned =
      "KilnInternalError: native block reader lock is poisoned; the session was "
      "closed fail-closed";
  // Alternating the methods twice shows that neither `close` nor a repeated call clears the
  // poisoned state.
  for (const char* method : {"next_block", "close", "next_block", "close"}) {
    EXPECT_EQ(PyObject_CallMethod(reader.get(), method, nullptr), nullptr) << method;
    EXPECT_EQ(fetch_exception_text(), poisoned) << method;
  }

  // A fresh reader is unaffected.
  PyRef other(open_reader(dir));
  ASSERT_TRUE(other) << fetch_exception_text();
  PyRef block(PyObject_CallMethod(other.get(), "next_block", nullptr));
  EXPECT_TRUE(block && block.get() != Py_None) << fetch_exception_text();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tamsu::py
