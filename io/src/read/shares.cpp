#include "io/read/shares.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <span>

#include "core/sparse.hpp"
#include "io/read/accumulate.hpp"

namespace tamsu {

namespace {

// A share's block: a few MiB, so that it is copied into the output while still in cache
// and its memory comes back to the allocator (below the size that is mapped afresh).
constexpr std::uint64_t kShareBlockBytes = std::uint64_t{2} << 20;
// The fewest records worth a thread of their own: below this, starting the thread and
// opening its session cost more than the share.
constexpr std::uint64_t kMinShareRecords = 64;

std::size_t value_bytes(OutputDtype dtype) {
  switch (dtype) {
    case OutputDtype::float64: return sizeof(double);
    case OutputDtype::int8: return sizeof(std::int8_t);
    case OutputDtype::float32: break;
  }
  return sizeof(float);
}

std::uint64_t share_block_records(std::uint64_t rows, OutputDtype dtype) {
  const std::uint64_t column_bytes = std::max<std::uint64_t>(1, rows * value_bytes(dtype));
  std::uint64_t records = std::max<std::uint64_t>(1, kShareBlockBytes / column_bytes);
  // Hard-call outputs write 64 records at a time.
  if (records >= 64) records -= records % 64;
  return records;
}

// Copies `block` (rows x width of `layout`) into `out` (rows x total) from `column` on.
// The first block copied into a sample-major output touches every page of it, which
// can take seconds: check_stop() is called every few rows.
template <class T>
Status copy_columns(const LargeVector<T>& block, LargeVector<T>& out, DenseLayout layout,
                    std::uint64_t rows, std::uint64_t width, std::uint64_t total,
                    std::uint64_t column) {
  if (layout == DenseLayout::variant_major) {
    std::memcpy(out.data() + column * rows, block.data(), rows * width * sizeof(T));
    return ok_status();
  }
  for (std::uint64_t row = 0; row < rows; ++row) {
    TAMSU_TRY(check_stop_at_row(row));
    std::memcpy(out.data() + row * total + column, block.data() + row * width, width * sizeof(T));
  }
  return ok_status();
}

// Output values of `cells` values of the type of `like`, uninitialised. Every cell will
// be written: huge pages save most first-touch faults.
TypedValues values_like(const TypedValues& like, std::uint64_t cells) {
  return std::visit(
      [&](const auto& first) -> TypedValues {
        using Vector = std::remove_cvref_t<decltype(first)>;
        Vector values(static_cast<std::size_t>(cells));
        advise_huge_pages(values.data(), values.size() * sizeof(values[0]));
        return values;
      },
      like);
}

// Copies a dense block's values into `out` (rows x total) from `column` on.
Status copy_block(const DenseGenotypeMatrix& block, TypedValues& out, std::uint64_t total,
                  std::uint64_t column) {
  return std::visit(
      [&](auto& target) {
        using Vector = std::remove_cvref_t<decltype(target)>;
        return copy_columns(std::get<Vector>(block.values), target, block.layout,
                            block.n_samples, block.n_variants, total, column);
      },
      out);
}

Status append_rows(std::optional<VariantMetadataBuffers>& rows,
                   std::optional<VariantMetadataBuffers>& more) {
  if (!more) return ok_status();
  if (!rows) {
    rows = std::move(more);
    return ok_status();
  }
  TAMSU_TRY(rows->append_rows(*more));
  more.reset();
  return ok_status();
}

}  // namespace

bool divisible_read(const BlockReadOptions& options) {
  return options.threads > 1 && !options.window_offsets &&
         !(options.filter && options.window);
}

std::optional<SharePlan> plan_shares(const BlockReadOptions& options, std::uint64_t records) {
  SharePlan plan;
  plan.start = options.window ? std::min(options.window->start, records) : 0;
  plan.records = records - plan.start;
  if (options.window) plan.records = std::min(plan.records, options.window->length);
  // Without a window the last share reads to the source's end, as the read itself would.
  plan.to_end = !options.window;
  plan.known_width = !options.filter && !options.sparse();
  const std::uint64_t most =
      std::min<std::uint64_t>(options.threads, plan.records / kMinShareRecords);
  if (most < 2) return std::nullopt;
  plan.shares = static_cast<std::uint32_t>(most);
  return plan;
}

VariantWindow share_columns(const SharePlan& plan, std::uint32_t share) {
  // The first (records mod shares) shares take one record more.
  const std::uint64_t base = plan.records / plan.shares;
  const std::uint64_t extra = plan.records % plan.shares;
  const std::uint64_t first = share * base + std::min<std::uint64_t>(share, extra);
  return VariantWindow{first, base + (share < extra ? 1 : 0)};
}

BlockReadOptions share_options(const BlockReadOptions& options, const SharePlan& plan,
                               std::uint32_t share) {
  BlockReadOptions request = options;
  const VariantWindow columns = share_columns(plan, share);
  RecordRange records{plan.start + columns.start, columns.length};
  if (plan.to_end && share + 1 == plan.shares) records.count.reset();
  request.share_records = records;
  return request;
}

ShareRun::ShareRun(const SharePlan& plan, std::uint64_t rows, OutputDtype dtype)
    : plan_(plan), rows_(rows), dtype_(dtype), block_size_(share_block_records(rows, dtype)),
      touched_(plan.shares), shares_(plan.shares) {}

Status ShareRun::place(std::uint32_t share, std::uint64_t column, BlockOutput block) {
  auto* dense = std::get_if<DenseGenotypeMatrix>(&block);
  if (dense != nullptr && plan_.known_width) return place_dense(share, column, *dense);
  // Each share touches only its own entry, and shares_ never changes size.
  shares_[share].kept.push_back(std::move(block));
  return ok_status();
}

Status ShareRun::prepare_output() {
  if (!plan_.known_width) return ok_status();
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t cells, checked_dense_cells(rows_, plan_.records));
  values_ = values_like(empty_typed_values(dtype_), cells);
  return ok_status();
}

Status ShareRun::touch_share_pages(std::uint32_t share) {
  // However the touching ends, the share has arrived: no share waits on it.
  struct Arrive {
    ShareRun& run;
    std::uint32_t share;
    ~Arrive() { run.arrive(share); }
  } arrive{*this, share};
  if (!values_) return ok_status();
  // A block's columns reach every row, so the first block of any share would fault in
  // every page of a sample-major output on its own thread: each share zero-fills a slice
  // of the pages first instead, and the kernel's page clearing is divided too.
  constexpr std::size_t kPage = 4096;
  const auto bytes = std::visit(
      [](auto& values) { return values.size() * sizeof(values[0]); }, *values_);
  auto* base = std::visit(
      [](auto& values) { return reinterpret_cast<volatile unsigned char*>(values.data()); },
      *values_);
  const std::size_t begin = bytes / plan_.shares * share / kPage * kPage;
  const std::size_t end =
      share + 1 == plan_.shares ? bytes : bytes / plan_.shares * (share + 1) / kPage * kPage;
  std::size_t pages = 0;
  for (std::size_t at = begin; at < end; at += kPage) {
    TAMSU_TRY(check_stop_at_row(pages++));
    base[at] = 0;
  }
  return ok_status();
}

Status ShareRun::place_dense(std::uint32_t share, std::uint64_t column,
                             DenseGenotypeMatrix& block) {
  if (!values_) return TamsuError::internal("a divided read placed a block before its output");
  // Touching writes bytes of every page: no block lands before all of it is done.
  touched_.wait();
  {
    std::lock_guard lock(mutex_);
    if (!layout_) layout_ = block.layout;
  }
  const std::uint64_t at = share_columns(plan_, share).start + column;
  if (block.layout != *layout_ || block.values.index() != values_->index() ||
      block.n_samples != rows_ || at + block.n_variants > plan_.records) {
    return TamsuError::internal("a block of a divided read does not fit its output");
  }
  TAMSU_TRY(copy_block(block, *values_, plan_.records, at));
  return append_rows(shares_[share].variants, block.variants);
}

void ShareRun::finish_share(std::uint32_t share, Status outcome, const ReadDiagnostics& counters) {
  if (!outcome.ok()) {
    std::uint32_t lowest = lowest_failed_.load();
    while (share < lowest && !lowest_failed_.compare_exchange_weak(lowest, share)) {
    }
  }
  {
    std::lock_guard lock(mutex_);
    shares_[share].outcome = std::move(outcome);
    shares_[share].counters = counters;
  }
  done_.notify_all();
}

void ShareRun::arrive(std::uint32_t share) {
  std::lock_guard lock(mutex_);
  if (std::exchange(shares_[share].arrived, true)) return;
  touched_.count_down();
}

void ShareRun::fail_share(std::uint32_t share, std::exception_ptr thrown) {
  arrive(share);
  {
    std::lock_guard lock(mutex_);
    shares_[share].thrown = std::move(thrown);
  }
  finish_share(share, TamsuError::internal("a share of a divided read failed"));
}

bool ShareRun::share_stopped(std::uint32_t share) const {
  return stopped_.load(std::memory_order_relaxed) ||
         lowest_failed_.load(std::memory_order_relaxed) < share;
}

void ShareRun::wait_for_workers() {
  std::unique_lock lock(mutex_);
  while (true) {
    bool all_done = true;
    for (std::size_t share = 1; share < shares_.size(); ++share) {
      all_done = all_done && shares_[share].outcome.has_value();
    }
    if (all_done) return;
    if (wait_or_stop(lock, done_)) stop_all();
  }
}

ReadDiagnostics ShareRun::read_counters() const {
  // The sample counters are every session's; the variant counters add up over the
  // shares, and the records before the first share were candidates the read passed.
  ReadDiagnostics counters = shares_.front().counters;
  counters.candidate_variants = plan_.start;
  counters.retained_variants = 0;
  counters.dropped_metadata_variants = 0;
  counters.dropped_genotype_variants = 0;
  for (const Share& share : shares_) {
    counters.candidate_variants += share.counters.candidate_variants;
    counters.dropped_metadata_variants += share.counters.dropped_metadata_variants;
    counters.dropped_genotype_variants += share.counters.dropped_genotype_variants;
  }
  return counters;
}

Result<std::optional<BlockOutput>> ShareRun::finish(std::optional<SampleMetadataBuffers>& samples,
                                                    bool return_variants) {
  for (Share& share : shares_) {
    if (share.thrown) std::rethrow_exception(share.thrown);
    if (!share.outcome) return TamsuError::internal("a share of a divided read did not finish");
    if (!share.outcome->ok()) return std::move(*share.outcome).error();
  }
  ReadDiagnostics counters = read_counters();
  if (!plan_.known_width) {
    std::vector<BlockOutput> blocks;
    for (Share& share : shares_) {
      for (BlockOutput& block : share.kept) blocks.push_back(std::move(block));
      share.kept.clear();
    }
    return assemble_blocks(blocks, rows_, return_variants, samples, counters);
  }
  // Every share kept its width, so at least one block was placed.
  if (!values_ || !layout_) return TamsuError::internal("a divided read placed no block");
  std::optional<VariantMetadataBuffers> variants;
  if (return_variants) {
    for (Share& share : shares_) TAMSU_TRY(append_rows(variants, share.variants));
  }
  counters.retained_variants = plan_.records;
  TAMSU_ASSIGN_OR_RETURN(
      DenseGenotypeMatrix matrix,
      DenseGenotypeMatrix::new_with_layout(rows_, plan_.records, std::move(*values_), *layout_,
                                           std::move(samples), std::move(variants), counters));
  return std::optional<BlockOutput>(std::move(matrix));
}

namespace {

Result<DenseGenotypeMatrix> assemble_dense(std::vector<BlockOutput>& blocks, std::uint64_t rows,
                                           std::uint64_t width) {
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t cells, checked_dense_cells(rows, width));
  DenseGenotypeMatrix out;
  std::uint64_t column = 0;
  for (BlockOutput& kept : blocks) {
    auto& block = std::get<DenseGenotypeMatrix>(kept);
    if (column == 0) {
      out.values = values_like(block.values, cells);
      out.layout = block.layout;
    }
    if (block.layout != out.layout || block.n_samples != rows ||
        block.values.index() != out.values.index()) {
      return TamsuError::internal("a block of a divided read does not fit its output");
    }
    TAMSU_TRY(copy_block(block, out.values, width, column));
    column += block.n_variants;
    kept = BlockOutput();  // released once copied
  }
  return out;
}

Result<SparseGenotypeMatrix> assemble_sparse(std::vector<BlockOutput>& blocks,
                                             std::uint64_t width) {
  constexpr std::uint64_t kEntryLimit = std::uint64_t{1} << 31;
  SparseGenotypeMatrix out;
  out.indptr.reserve(static_cast<std::size_t>(width + 1));
  const std::int32_t zero = 0;
  out.indptr.append(std::span<const std::int32_t>(&zero, 1));
  bool first = true;
  for (BlockOutput& kept : blocks) {
    auto& block = std::get<SparseGenotypeMatrix>(kept);
    const std::uint64_t before = out.indices.size();
    const std::uint64_t entries = block.indices.size();
    // As a single column store would: the entry that reaches the limit is refused.
    if (before + entries >= kEntryLimit - 1) TAMSU_TRY(check_sparse_entry(0, kEntryLimit - 2));
    for (std::uint64_t column = 1; column <= block.n_cols; ++column) {
      const auto end = static_cast<std::int32_t>(before + block.indptr.data()[column]);
      out.indptr.append(std::span<const std::int32_t>(&end, 1));
    }
    out.indices.append(std::span<const std::int32_t>(block.indices.data(), entries));
    if (first) out.data = values_like(block.data, 0);
    first = false;
    std::visit(
        [&](auto& target) {
          using Vector = std::remove_cvref_t<decltype(target)>;
          const Vector& source = std::get<Vector>(block.data);
          target.append(std::span(source.data(), source.size()));
        },
        out.data);
    kept = BlockOutput();  // released once copied
  }
  return out;
}

}  // namespace

Result<std::optional<BlockOutput>> assemble_blocks(std::vector<BlockOutput>& blocks,
                                                   std::uint64_t rows, bool return_variants,
                                                   std::optional<SampleMetadataBuffers>& samples,
                                                   ReadDiagnostics counters) {
  std::uint64_t width = 0;
  for (const BlockOutput& block : blocks) width += block_width(block);
  if (width == 0) return std::optional<BlockOutput>();
  std::optional<VariantMetadataBuffers> variants;
  if (return_variants) {
    for (BlockOutput& block : blocks) {
      TAMSU_TRY(std::visit([&](auto& matrix) { return append_rows(variants, matrix.variants); },
                           block));
    }
  }
  counters.retained_variants = width;
  if (std::holds_alternative<SparseGenotypeMatrix>(blocks.front())) {
    TAMSU_ASSIGN_OR_RETURN(SparseGenotypeMatrix columns, assemble_sparse(blocks, width));
    TAMSU_ASSIGN_OR_RETURN(
        SparseGenotypeMatrix matrix,
        SparseGenotypeMatrix::new_matrix(rows, width, std::move(columns.indptr),
                                         std::move(columns.indices), std::move(columns.data),
                                         std::move(samples), std::move(variants), counters));
    return std::optional<BlockOutput>(std::move(matrix));
  }
  TAMSU_ASSIGN_OR_RETURN(DenseGenotypeMatrix values, assemble_dense(blocks, rows, width));
  TAMSU_ASSIGN_OR_RETURN(DenseGenotypeMatrix matrix,
                         DenseGenotypeMatrix::new_with_layout(rows, width, std::move(values.values),
                                                              values.layout, std::move(samples),
                                                              std::move(variants), counters));
  return std::optional<BlockOutput>(std::move(matrix));
}

void ShareThreads::join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace tamsu
