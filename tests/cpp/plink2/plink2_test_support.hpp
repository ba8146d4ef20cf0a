// Helpers of the PLINK 2 tests: temporary directories, plink2 runs, crafted .pgen
// bytes and readers of plink2's own exports.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "io/formats/plink2/pgen/dosage_track.hpp"
#include "io/formats/plink2/pgen/haplotype_track.hpp"
#include "io/formats/plink2/pgen/main_track.hpp"

using namespace tamsu::plink2;

namespace tamsu::plink2_testing {

using Bytes = std::vector<std::uint8_t>;

// mkdtemp replaces the XXXXXX in the pattern and creates a directory with a unique name. Copying
// is deleted, so only one owner removes it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamsu-plink2-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // Removal errors are ignored so that the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // file("") yields the directory path itself with a trailing separator, which run_plink2 uses as
  // its working directory.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty vector.
inline Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs plink2 with `arguments` (its log goes to a file beside the output); the test
// fails when plink2 fails.
inline ::testing::AssertionResult run_plink2(const TempDir& dir, const std::string& arguments) {
  // The directory is single-quoted inside a shell command. Both output streams go to plink2.stdout
  // in that directory, so the test output stays quiet.
  const std::string command = "cd '" + dir.file("") + "' && plink2 --threads 1 " + arguments +
                              " > plink2.stdout 2>&1";
  // Any nonzero status from std::system counts as failure, and the message reports the status and
  // the arguments.
  const int status = std::system(command.c_str());
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "plink2 failed (" << status << "): " << arguments;
}

// Counts this process's open descriptors by listing /proc/self/fd, so it works only where that
// directory exists.
inline std::size_t open_fd_count() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Appends the low `width` bytes of value, least significant first, and drops any higher bits. For
// example, 0x0102 with width 2 appends 02 then 01.
inline void put_le(Bytes& out, std::uint64_t value, int width) {
  for (int k = 0; k < width; ++k) out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

// Writes the two fixed leading bytes, the mode byte, the variant and sample counts as 4-byte
// little-endian values, then the given byte: 12 bytes in all.
inline Bytes pgen_prefix(std::uint8_t mode, std::uint32_t variants, std::uint32_t samples,
                         std::uint8_t byte11) {
  Bytes out{0x6C, 0x1B, mode};
  put_le(out, variants, 4);
  put_le(out, samples, 4);
  out.push_back(byte11);
  return out;
}

struct CraftedRecord {
  std::uint8_t type = 0;
  Bytes bytes;
};

// A variable-width .pgen with one-byte types and `length_width`-byte lengths (control
// byte 0x44 for width 1); `flag_bytes` adds the per-block provisional-REF flag bytes.
inline Bytes variable_width_pgen(std::uint32_t samples, const std::vector<CraftedRecord>& records,
                                 int length_width = 1, bool flag_bytes = false) {
  const std::uint64_t m = records.size();
  // Records are grouped 65536 per block, rounding up, so 0 records give 0 blocks and 65537 give 2.
  const std::uint64_t blocks = (m + 65535) / 65536;
  // The length width raises the low bits by width - 1, for example 0x05 for width 2. Flag bytes
  // add 0xC0.
  const std::uint8_t control =
      static_cast<std::uint8_t>(0x04 + (length_width - 1) + (flag_bytes ? 0xC0 : 0x00));
  Bytes out = pgen_prefix(0x10, static_cast<std::uint32_t>(m), samples, control);
  // Header size is the 12-byte prefix plus one 8-byte offset per block, plus per block a type byte
  // and a length per record, plus the flag bytes. For example, 3 records of width 1 without flags
  // give 12 + 8 + 3 * 2 = 26.
  std::uint64_t header_end = out.size() + 8 * blocks;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint64_t count = std::min<std::uint64_t>(65536, m - 65536 * b);
    header_end += count * (1 + length_width) + (flag_bytes ? (count + 7) / 8 : 0);
  }
  // Each block's offset is where its first payload starts. The running offset grows by every
  // record's size in earlier blocks, so block 0 points at header_end.
  std::uint64_t offset = header_end;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    put_le(out, offset, 8);
    for (std::uint64_t i = 65536 * b; i < std::min<std::uint64_t>(m, 65536 * (b + 1)); ++i) {
      offset += records[i].bytes.size();
    }
  }
  // Within each block all the type bytes come first, then all the lengths, then zeroed flag bytes,
  // one bit per record rounded up to whole bytes.
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint64_t first = 65536 * b;
    const std::uint64_t count = std::min<std::uint64_t>(65536, m - first);
    for (std::uint64_t i = first; i < first + count; ++i) out.push_back(records[i].type);
    for (std::uint64_t i = first; i < first + count; ++i) {
      put_le(out, records[i].bytes.size(), length_width);
    }
    if (flag_bytes) out.insert(out.end(), (count + 7) / 8, 0);
  }
  // The payloads follow all the block headers in record order, which matches the offsets computed
  // above.
  for (const CraftedRecord& record : records) {
    out.insert(out.end(), record.bytes.begin(), record.bytes.end());
  }
  return out;
}

// Splits on tabs. A trailing empty field after a final tab is not produced, because getline stops
// at end of input.
inline std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, '\t')) fields.push_back(field);
  return fields;
}

// plink2 `--export A`: values[sample][variant] (NaN for NA) and each column's counted
// allele (the suffix after the last '_' of its header).
struct ExportA {
  std::vector<std::vector<double>> values;
  std::vector<std::string> counted;
};

inline ExportA read_export_a(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  ExportA out;
  std::getline(in, line);
  const std::vector<std::string> header = split_tabs(line);
  // Values start at column 7, after the six leading columns. A header with no '_' keeps its whole
  // text, because rfind's npos plus one wraps to 0.
  for (std::size_t k = 6; k < header.size(); ++k) {
    out.counted.push_back(header[k].substr(header[k].rfind('_') + 1));
  }
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = split_tabs(line);
    std::vector<double> row;
    for (std::size_t k = 6; k < fields.size(); ++k) {
      // "NA" becomes NaN, and std::stod parses any other field.
      row.push_back(fields[k] == "NA" ? std::nan("") : std::stod(fields[k]));
    }
    out.values.push_back(std::move(row));
  }
  return out;
}

// plink2 `--export vcf`: per variant, REF and for each sample its FORMAT fields by
// key.
struct VcfSampleFields {
  std::string gt;
  std::string hds;
  std::string ds;
};
struct VcfVariant {
  std::string ref;
  std::vector<VcfSampleFields> samples;
};

inline std::vector<VcfVariant> read_vcf_export(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::vector<VcfVariant> out;
  while (std::getline(in, line)) {
    // Skips blank lines and every header line starting with '#'.
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> fields = split_tabs(line);
    VcfVariant variant;
    variant.ref = fields[3];
    std::vector<std::string> keys;
    std::stringstream format(fields[8]);
    // Keys come from the colon-separated FORMAT column, the ninth field. Each sample's values are
    // matched to these keys by position.
    for (std::string key; std::getline(format, key, ':');) keys.push_back(key);
    for (std::size_t s = 9; s < fields.size(); ++s) {
      VcfSampleFields sample;
      std::stringstream values(fields[s]);
      std::size_t k = 0;
      for (std::string value; std::getline(values, value, ':'); ++k) {
        // Only GT, HDS and DS are kept. An absent key leaves its field as an empty string.
        if (keys[k] == "GT") sample.gt = value;
        if (keys[k] == "HDS") sample.hds = value;
        if (keys[k] == "DS") sample.ds = value;
      }
      variant.samples.push_back(sample);
    }
    out.push_back(std::move(variant));
  }
  return out;
}

}  // namespace tamsu::plink2_testing

namespace tamsu::plink2_testing {

// The error's kind and display text; for invalid-source errors the message only.
inline std::string error_text(const TamsuError& error) {
  // Invalid-source errors compare on their message alone, while every other kind compares on the
  // full display text that includes the kind.
  if (const auto* source = std::get_if<InvalidSourcePayload>(&error.payload())) {
    return source->message;
  }
  return error.display();
}

// Fails when the result succeeded, or when either the kind or the text differs. The kinds are
// printed as integers in the failure message.
template <class R>
::testing::AssertionResult fails_with(const R& result, ErrorKind kind, const std::string& message) {
  if (result.ok()) return ::testing::AssertionFailure() << "succeeded, expected: " << message;
  const TamsuError& error = result.error();
  if (error.kind() != kind || error_text(error) != message) {
    return ::testing::AssertionFailure()
           << "got kind " << static_cast<int>(error.kind()) << " \"" << error_text(error)
           << "\", expected kind " << static_cast<int>(kind) << " \"" << message << "\"";
  }
  return ::testing::AssertionSuccess();
}

template <class R>
::testing::AssertionResult fails_as_source(const R& result, const std::string& message) {
  return fails_with(result, ErrorKind::invalid_source, message);
}

}  // namespace tamsu::plink2_testing

// Decoding every variant of a file in order, as a read does (LD references need it).
namespace tamsu::plink2_testing {

using Matrix = std::vector<std::vector<double>>;  // [variant][position], NaN = missing

enum class Decode { hardcalls, dosages, haplotypes, haplotype_dosages };

// Selects every sample in order: 0 to count - 1.
inline std::vector<std::uint64_t> all_samples(std::uint64_t count) {
  std::vector<std::uint64_t> selected(count);
  for (std::uint64_t k = 0; k < count; ++k) selected[k] = k;
  return selected;
}

// Copies the floats into the row as doubles, then overwrites each listed position with NaN.
// Positions index the selected samples, or haplotype slots.
inline void put_values(std::span<const float> values, std::span<const std::uint64_t> missing,
                       std::vector<double>& row) {
  row.assign(values.begin(), values.end());
  for (const std::uint64_t p : missing) row[p] = std::nan("");
}

// The values of every variant, or the first error.
inline Result<Matrix> decode_file(const std::string& path, Decode mode,
                                  std::span<const std::uint64_t> selected) {
  TAMSU_ASSIGN_OR_RETURN(const PgenHeader header, read_supported_pgen_header(path));
  TAMSU_ASSIGN_OR_RETURN(const File file, open_pgen_payload(path));
  // A single decoder state, sized for the file's samples and the selection, is reused for every
  // variant. It is the carry-over between consecutive variants that requires decoding them in
  // order.
  PgenDecoderState state = PgenDecoderState::new_state(header.sample_count, selected.size());
  PgenHaplotypeDecodeState haplotypes = PgenHaplotypeDecodeState::new_state(selected.size());
  Matrix out(header.variant_count);
  for (std::uint64_t v = 0; v < header.variant_count; ++v) {
    if (mode == Decode::hardcalls) {
      TAMSU_TRY(read_plink2_variant_packed(path, file, header, v, state));
      // The packed read leaves calls in the state. expand_selected turns them into values and
      // missing positions for just the selected samples.
      state.calls.expand_selected(selected, state.values, state.missing);
      put_values(state.values, state.missing, out[v]);
    } else if (mode == Decode::dosages) {
      TAMSU_TRY(read_plink2_variant_dosage(path, file, header, v, selected, state));
      put_values(state.values, state.missing, out[v]);
    } else if (mode == Decode::haplotypes) {
      // The main-track read returns the offset where it stopped. The haplotype decoder continues
      // from there, and it writes into the separate haplotype state.
      TAMSU_ASSIGN_OR_RETURN(
          const std::size_t end,
          read_plink2_variant_haplotype_main_track(path, file, header, v, state));
      TAMSU_TRY(decode_plink2_haplotype_hardcall_aux(path, header, v, end, selected, state,
                                                     haplotypes));
      put_values(haplotypes.values, haplotypes.missing, out[v]);
    } else {
      TAMSU_ASSIGN_OR_RETURN(const std::size_t end, read_plink2_variant_haplotype_dosage_track(
                                                        path, file, header, v, state));
      TAMSU_TRY(decode_plink2_haplotype_dosage_aux(path, header, v, end, selected, state,
                                                   haplotypes));
      put_values(haplotypes.values, haplotypes.missing, out[v]);
    }
  }
  // One row per variant in file order. The first failing variant returns its error instead through
  // the TAMSU macros.
  return out;
}

}  // namespace tamsu::plink2_testing
