/*
 * Whole reads of a VCF-family path in five representations. Each typed entry point sets the
 * representation flags on its options, runs the general whole read, and takes its own matrix type
 * out of the returned BlockOutput variant. The general read first checks the thread count. It then
 * sends paths named as BCF to read_bcf_whole and all other paths to a text block session, from
 * which it takes a single block. The entry points without a thread count pass none, so the thread
 * check accepts them without touching the file.
 */
#include "io/formats/vcf/reads.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "io/formats/vcf/bcf/session.hpp"
#include "io/formats/vcf/format.hpp"
#include "io/formats/vcf/policy.hpp"
#include "io/formats/vcf/text/session.hpp"
#include "io/dispatch/whole_read.hpp"

namespace tamsu::vcf {

namespace {

// Each of the five kinds maps to one combination of the options' haplotype, sparse and dosage
// flags.
enum class Representation : std::uint8_t {
  dense_hardcall,
  dense_dosage,
  dense_haplotype,
  sparse_hardcall,
  sparse_haplotype,
};

// All three flags are overwritten, so a caller's own settings never carry over. For example,
// sparse_haplotype sets haplotype and sparse and clears dosage; dense_dosage sets dosage only. No
// kind sets dosage together with another flag.
void set_representation(BlockReadOptions& options, Representation representation) {
  options.haplotype = representation == Representation::dense_haplotype ||
                      representation == Representation::sparse_haplotype;
  options.sparse = representation == Representation::sparse_hardcall ||
                   representation == Representation::sparse_haplotype;
  options.dosage = representation == Representation::dense_dosage;
}

// Matrix must be the BlockOutput alternative the representation yields: DenseGenotypeMatrix for
// the dense kinds and SparseGenotypeMatrix for the sparse ones. A mismatch becomes an internal
// error rather than an exception.
template <class Matrix>
Result<Matrix> read_as(std::string_view path, BlockReadOptions options,
                       std::optional<std::size_t> threads, Representation representation) {
  set_representation(options, representation);
  TAMSU_ASSIGN_OR_RETURN(BlockOutput output,
                         read_vcf_whole_with_threads(path, std::move(options), threads));
  // get_if gives null for the other alternative. The found matrix is moved out of the local
  // output.
  if (auto* matrix = std::get_if<Matrix>(&output)) return std::move(*matrix);
  return TamsuError::internal("text VCF session returned the other matrix layout");
}

Result<BlockOutput> read_text_vcf_whole(std::string_view path, BlockReadOptions options,
                                        std::optional<std::size_t> threads) {
  // The window is copied before options are moved into the session, because reading a moved-from
  // member is not dependable.
  const std::optional<VariantWindow> window = options.window;
  TAMSU_ASSIGN_OR_RETURN(TextVcfBlockSession session,
                         TextVcfBlockSession::open_with_threads(path, std::move(options), threads));
  // The read asks for one block sized to the whole read. A window of length 500 asks for min(500,
  // kWholeReadBlockSize); with no window it asks for kWholeReadBlockSize.
  const std::uint64_t block_size =
      window ? std::min(window->length, kWholeReadBlockSize) : kWholeReadBlockSize;
  // A zero-length window skips next_block and goes straight to the empty output.
  if (block_size > 0) {
    TAMSU_ASSIGN_OR_RETURN(std::optional<BlockOutput> block, session.next_block(block_size));
    // No block means nothing was kept, which also ends in the session's empty output.
    if (block) return std::move(*block);
  }
  return session.empty_output();
}

}  // namespace

Result<BlockOutput> read_vcf_whole_with_threads(std::string_view path, BlockReadOptions options,
                                                std::optional<std::size_t> threads) {
  // Validation runs before routing, so a threaded request for a BCF-named path is refused before
  // read_bcf_whole ever sees the count.
  TAMSU_TRY(validate_threaded_read_support(path, threads));
  // Routing here looks at the name only.
  if (is_bcf_path(path)) return read_bcf_whole(path, std::move(options), threads);
  return read_text_vcf_whole(path, std::move(options), threads);
}

// The threaded entry points differ only in which matrix type and representation they pass to
// read_as.
Result<DenseGenotypeMatrix> read_vcf_dense_windowed_with_threads(
    std::string_view path, BlockReadOptions options, std::optional<std::size_t> threads) {
  return read_as<DenseGenotypeMatrix>(path, std::move(options), threads,
                                      Representation::dense_hardcall);
}

Result<DenseGenotypeMatrix> read_vcf_dosage_dense_windowed_with_threads(
    std::string_view path, BlockReadOptions options, std::optional<std::size_t> threads) {
  return read_as<DenseGenotypeMatrix>(path, std::move(options), threads,
                                      Representation::dense_dosage);
}

Result<DenseGenotypeMatrix> read_vcf_haplotypes_dense_windowed_with_threads(
    std::string_view path, BlockReadOptions options, std::optional<std::size_t> threads) {
  return read_as<DenseGenotypeMatrix>(path, std::move(options), threads,
                                      Representation::dense_haplotype);
}

Result<SparseGenotypeMatrix> read_vcf_sparse_windowed_with_threads(
    std::string_view path, BlockReadOptions options, std::optional<std::size_t> threads) {
  return read_as<SparseGenotypeMatrix>(path, std::move(options), threads,
                                       Representation::sparse_hardcall);
}

Result<SparseGenotypeMatrix> read_vcf_haplotypes_sparse_windowed_with_threads(
    std::string_view path, BlockReadOptions options, std::optional<std::size_t> threads) {
  return read_as<SparseGenotypeMatrix>(path, std::move(options), threads,
                                       Representation::sparse_haplotype);
}

// The unthreaded entry points pass no count, which validate_threaded_read_support accepts at once.
Result<DenseGenotypeMatrix> read_vcf_dense_windowed(std::string_view path, BlockReadOptions options) {
  return read_vcf_dense_windowed_with_threads(path, std::move(options), std::nullopt);
}

Result<DenseGenotypeMatrix> read_vcf_dosage_dense_windowed(std::string_view path,
                                                           BlockReadOptions options) {
  return read_vcf_dosage_dense_windowed_with_threads(path, std::move(options), std::nullopt);
}

Result<DenseGenotypeMatrix> read_vcf_haplotypes_dense_windowed(std::string_view path,
                                                               BlockReadOptions options) {
  return read_vcf_haplotypes_dense_windowed_with_threads(path, std::move(options), std::nullopt);
}

Result<SparseGenotypeMatrix> read_vcf_sparse_windowed(std::string_view path,
                                                      BlockReadOptions options) {
  return read_vcf_sparse_windowed_with_threads(path, std::move(options), std::nullopt);
}

Result<SparseGenotypeMatrix> read_vcf_haplotypes_sparse_windowed(std::string_view path,
                                                                 BlockReadOptions options) {
  return read_vcf_haplotypes_sparse_windowed_with_threads(path, std::move(options), std::nullopt);
}

}  // namespace tamsu::vcf
