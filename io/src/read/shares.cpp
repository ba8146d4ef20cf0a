#include "io/read/shares.hpp"

#include <chrono>
#include <cstring>

#include "io/read/window.hpp"

namespace tamsu {

namespace {

// A share's block: a few MiB, so that it is copied into the output while still in cache
// and its memory comes back to the allocator (below the size that is mapped afresh).
constexpr std::uint64_t kShareBlockBytes = std::uint64_t{2} << 20;
// The fewest records worth a thread of their own: below this, starting the thread and
// opening its session cost more than the share.
constexpr std::uint64_t kMinShareRecords = 64;
// How often a caller waiting on its workers asks its own stop poll.
constexpr auto kStopPollPeriod = std::chrono::milliseconds(20);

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
template <class T>
void copy_columns(const LargeVector<T>& block, LargeVector<T>& out, DenseLayout layout,
                  std::uint64_t rows, std::uint64_t width, std::uint64_t total,
                  std::uint64_t column) {
  if (layout == DenseLayout::variant_major) {
    std::memcpy(out.data() + column * rows, block.data(), rows * width * sizeof(T));
    return;
  }
  for (std::uint64_t row = 0; row < rows; ++row) {
    std::memcpy(out.data() + row * total + column, block.data() + row * width, width * sizeof(T));
  }
}

}  // namespace

bool divisible_read(const BlockReadOptions& options) {
  return options.threads > 1 && !options.sparse() && options.filter == std::nullopt &&
         !options.window_offsets;
}

std::optional<SharePlan> plan_shares(const BlockReadOptions& options, std::uint64_t records) {
  const std::uint64_t start = options.window ? std::min(options.window->start, records) : 0;
  std::uint64_t width = records - start;
  if (options.window) width = std::min(width, options.window->length);
  const std::uint64_t most = std::min<std::uint64_t>(options.threads, width / kMinShareRecords);
  if (most < 2) return std::nullopt;
  return SharePlan{start, width, static_cast<std::uint32_t>(most)};
}

VariantWindow share_columns(const SharePlan& plan, std::uint32_t share) {
  // The first (width mod shares) shares take one record more.
  const std::uint64_t base = plan.width / plan.shares;
  const std::uint64_t extra = plan.width % plan.shares;
  const std::uint64_t first = share * base + std::min<std::uint64_t>(share, extra);
  return VariantWindow{first, base + (share < extra ? 1 : 0)};
}

BlockReadOptions share_options(const BlockReadOptions& options, const SharePlan& plan,
                               std::uint32_t share) {
  BlockReadOptions request = options;
  const VariantWindow columns = share_columns(plan, share);
  request.window_is_share = !options.window.has_value();
  request.window = VariantWindow{plan.start + columns.start, columns.length};
  return request;
}

ShareRun::ShareRun(const SharePlan& plan, std::uint64_t rows, OutputDtype dtype)
    : plan_(plan), rows_(rows), dtype_(dtype), block_size_(share_block_records(rows, dtype)),
      shares_(plan.shares) {}

Status ShareRun::place(std::uint32_t share, std::uint64_t column, DenseGenotypeMatrix& block) {
  TypedValues* out = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!values_) {
      TAMSU_ASSIGN_OR_RETURN(const std::uint64_t cells, checked_dense_cells(rows_, plan_.width));
      values_ = std::visit(
          [&](const auto& first) -> TypedValues {
            using Vector = std::remove_cvref_t<decltype(first)>;
            return Vector(static_cast<std::size_t>(cells));
          },
          block.values);
      layout_ = block.layout;
    }
    out = &*values_;
  }
  if (block.layout != layout_ || block.values.index() != out->index() ||
      block.n_samples != rows_ || column + block.n_variants > plan_.width) {
    return TamsuError::internal("a block of a divided read does not fit its output");
  }
  std::visit(
      [&](auto& target) {
        using Vector = std::remove_cvref_t<decltype(target)>;
        copy_columns(std::get<Vector>(block.values), target, layout_, rows_, block.n_variants,
                     plan_.width, column);
      },
      *out);
  if (block.variants) {
    std::optional<VariantMetadataBuffers>& rows = shares_[share].variants;
    if (!rows) {
      rows = std::move(block.variants);
    } else {
      TAMSU_TRY(rows->append_rows(*block.variants));
    }
  }
  return ok_status();
}

void ShareRun::finish_share(std::uint32_t share, Status outcome) {
  if (!outcome.ok()) {
    std::uint32_t lowest = lowest_failed_.load();
    while (share < lowest && !lowest_failed_.compare_exchange_weak(lowest, share)) {
    }
  }
  {
    std::lock_guard lock(mutex_);
    shares_[share].outcome = std::move(outcome);
  }
  done_.notify_all();
}

void ShareRun::fail_share(std::uint32_t share, std::exception_ptr thrown) {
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
    done_.wait_for(lock, kStopPollPeriod);
    // The poll may take the interpreter lock: never ask it holding ours.
    lock.unlock();
    if (stop_requested_now()) stop_all();
    lock.lock();
  }
}

Result<BlockOutput> ShareRun::finish(std::optional<SampleMetadataBuffers> samples,
                                     bool return_variants) {
  for (Share& share : shares_) {
    if (share.thrown) std::rethrow_exception(share.thrown);
    if (!share.outcome) return TamsuError::internal("a share of a divided read did not finish");
    if (!share.outcome->ok()) return std::move(*share.outcome).error();
  }
  std::optional<VariantMetadataBuffers> variants;
  if (return_variants) {
    for (Share& share : shares_) {
      if (!share.variants) return TamsuError::internal("a share of a divided read has no rows");
      if (!variants) {
        variants = std::move(share.variants);
      } else {
        TAMSU_TRY(variants->append_rows(*share.variants));
      }
    }
  }
  ReadDiagnostics counters = counters_;
  counters.retained_variants = plan_.width;
  TAMSU_ASSIGN_OR_RETURN(
      DenseGenotypeMatrix matrix,
      DenseGenotypeMatrix::new_with_layout(rows_, plan_.width, std::move(*values_), layout_,
                                           std::move(samples), std::move(variants), counters));
  return BlockOutput(std::move(matrix));
}

void ShareThreads::join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace tamsu
