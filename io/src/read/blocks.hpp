// The request and the result of a read, shared by every format: the kind of read, the
// options a session keeps, one block, and a metadata-only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "core/sparse.hpp"
#include "core/values.hpp"
#include "io/read/matrix.hpp"

namespace tamsu {

// What a read returns: genotypes (a row per sample) or haplotypes (two rows per sample),
// hard calls or dosages, a dense or a sparse matrix. Every session switches on this.
enum class ReadKind : std::uint8_t {
  dense_hardcall = 0,
  dense_dosage = 1,
  sparse_hardcall = 2,
  dense_haplotype = 3,
  sparse_haplotype = 4,
  dense_haplotype_dosage = 5,
  sparse_dosage = 6,
  sparse_haplotype_dosage = 7,
};
inline constexpr std::size_t kReadKindCount = 8;

constexpr ReadKind read_kind(bool haplotype, bool dosage, bool sparse) {
  if (dosage) {
    if (haplotype) return sparse ? ReadKind::sparse_haplotype_dosage : ReadKind::dense_haplotype_dosage;
    return sparse ? ReadKind::sparse_dosage : ReadKind::dense_dosage;
  }
  if (haplotype) return sparse ? ReadKind::sparse_haplotype : ReadKind::dense_haplotype;
  return sparse ? ReadKind::sparse_hardcall : ReadKind::dense_hardcall;
}

constexpr bool is_haplotype(ReadKind kind) {
  return kind == ReadKind::dense_haplotype || kind == ReadKind::sparse_haplotype ||
         kind == ReadKind::dense_haplotype_dosage || kind == ReadKind::sparse_haplotype_dosage;
}
constexpr bool is_dosage(ReadKind kind) {
  return kind == ReadKind::dense_dosage || kind == ReadKind::sparse_dosage ||
         kind == ReadKind::dense_haplotype_dosage || kind == ReadKind::sparse_haplotype_dosage;
}
constexpr bool is_sparse(ReadKind kind) {
  return kind == ReadKind::sparse_hardcall || kind == ReadKind::sparse_haplotype ||
         kind == ReadKind::sparse_dosage || kind == ReadKind::sparse_haplotype_dosage;
}

// What a VCF-family dosage read takes for a sample without a DS value: nothing (the
// sample is missing, or a text column without its DS piece is refused), or the alt
// allele count of its called GT.
enum class DosageFallback : std::uint8_t { none = 0, hardcall = 1 };

// The most threads one read starts, its caller's included: a larger request reads as
// this many (and the work itself may use fewer).
inline constexpr std::uint32_t kMaxReadThreads = 256;

// A requested thread count: zero or less is the invalid option "thread count must be
// greater than zero"; more than kMaxReadThreads is kMaxReadThreads.
Result<std::uint32_t> parse_thread_count(long long requested);

// "float32", "float64", "int8"; anything else is the invalid-option error
// "unsupported dtype: {}".
Result<OutputDtype> parse_output_dtype(std::string_view text);
// "hardcall"; anything else is the invalid-option error "unsupported dosage_fallback: {}".
Result<DosageFallback> parse_dosage_fallback(std::string_view text);
// int8 holds hard calls and haplotypes only: a dosage read or an imputed mean (not an
// integer) in int8 is an invalid option.
Status check_output_dtype(OutputDtype dtype, bool dosage, MissingDataPolicy missing);

// "geno" -> false, "haplo" -> true; anything else is the unsupported-representation
// error "unsupported genotype kind: {}".
Result<bool> parse_genotype_kind(std::string_view text);
// "hardcall" -> false, "dosage" -> true; anything else is the invalid-option error
// "unsupported dosage source: {}".
Result<bool> parse_dosage_source(std::string_view text);

// A whole read's variant window: skip `start` variants that pass the filter, then keep
// at most `length` of them.
struct VariantWindow {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// Records by their place in the source: `count` from `first` on, or every record from
// `first` on when it has no count.
struct RecordRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> count;
};

// The bytes of the file a whole read's window occupies, when the caller knows them from
// one scan of the record headers: the read takes the window's `length` records from
// `start` rather than walking from the first record, and they must end exactly at `end`
// (offsets off a record boundary, or spanning another number of records, fail the read).
// That the first is the window's `start`-th record is the caller's to know: checking it
// would take the walk the offsets save. Only formats whose entry takes them accept them
// (BGEN), and only for a window over every record (no variant filter).
struct WindowOffsets {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The request of a read: of a whole read, and of the block reads of a stream (which
// have no window). Built once from the binding's parsed options.
struct BlockReadOptions {
  std::optional<std::vector<std::string>> samples;
  std::optional<filter::VariantFilter> filter;
  std::optional<VariantWindow> window;  // whole reads only
  std::optional<WindowOffsets> window_offsets;  // whole reads with a window only
  ReadKind kind = ReadKind::dense_hardcall;
  bool return_samples = false;
  bool return_variants = false;
  MissingDataPolicy missing = MissingDataPolicy::raise;
  OutputDtype dtype = OutputDtype::float32;
  DosageFallback dosage_fallback = DosageFallback::none;
  // Threads the read may use, its caller's included; 1 starts none.
  std::uint32_t threads = 1;
  // The records of one thread's share of a divided whole read: the session passes
  // over the records before them uncounted and stops after them. The window, if any,
  // is then the read's, kept for what a format decides from it; it skips nothing.
  std::optional<RecordRange> share_records;

  bool haplotype() const { return is_haplotype(kind); }
  bool dosage() const { return is_dosage(kind); }
  bool sparse() const { return is_sparse(kind); }
  // Whether a sample without a dosage takes its called genotype's count.
  bool dosage_from_calls() const { return dosage_fallback == DosageFallback::hardcall; }
  const filter::VariantFilter* variant_filter() const { return filter ? &*filter : nullptr; }
};

// True when the filter is the constant false: no variant can pass.
bool is_constant_false_filter(const filter::VariantFilter* filter);

// One block: a dense or a sparse matrix.
using BlockOutput = std::variant<DenseGenotypeMatrix, SparseGenotypeMatrix>;

// The number of variants in a block.
std::uint64_t block_width(const BlockOutput& block);

// A metadata-only read: the two tables and what the source can serve.
struct SourceMetadata {
  SampleMetadataBuffers samples;
  VariantMetadataBuffers variants;
  bool supports_geno = false;
  bool supports_haplo = false;
  bool phased = false;
};

// N + 1 column pointers for a sparse block of N variants.
Result<std::uint64_t> checked_sparse_indptr_len(std::uint64_t block_size);

}  // namespace tamsu
