// Whole reads of a VCF-family path given as format "vcf": the five representations.
//
// Each has a twin that takes a thread count, with which a BGZF file is decoded on that
// many worker threads. The binding never passes one, so threaded reading is reachable
// from C++ only. The twins check, in order: a count of 0, a BCF path, a path that is
// not gz/bgz ("vcf thread count must be greater than zero", "threaded BCF reads are not
// supported by the vexil backend", "threaded reads are only supported for compressed
// VCF sources").
//
// The options' window, keep list, filter, policy and return flags apply; the
// representation flags (haplotype, sparse, dosage) are set by each entry point.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "io/read/blocks.hpp"
#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/sparse.hpp"

namespace tamsu::vcf {

Result<DenseGenotypeMatrix> read_vcf_dense_windowed(std::string_view path, BlockReadOptions options);
Result<DenseGenotypeMatrix> read_vcf_dosage_dense_windowed(std::string_view path,
                                                           BlockReadOptions options);
Result<DenseGenotypeMatrix> read_vcf_haplotypes_dense_windowed(std::string_view path,
                                                               BlockReadOptions options);
Result<SparseGenotypeMatrix> read_vcf_sparse_windowed(std::string_view path,
                                                      BlockReadOptions options);
Result<SparseGenotypeMatrix> read_vcf_haplotypes_sparse_windowed(std::string_view path,
                                                                 BlockReadOptions options);

Result<DenseGenotypeMatrix> read_vcf_dense_windowed_with_threads(
    std::string_view path, BlockReadOptions options, std::optional<std::size_t> threads);
Result<DenseGenotypeMatrix> read_vcf_dosage_dense_windowed_with_threads(
    std::string_view path, BlockReadOptions options, std::optional<std::size_t> threads);
Result<DenseGenotypeMatrix> read_vcf_haplotypes_dense_windowed_with_threads(
    std::string_view path, BlockReadOptions options, std::optional<std::size_t> threads);
Result<SparseGenotypeMatrix> read_vcf_sparse_windowed_with_threads(
    std::string_view path, BlockReadOptions options, std::optional<std::size_t> threads);
Result<SparseGenotypeMatrix> read_vcf_haplotypes_sparse_windowed_with_threads(
    std::string_view path, BlockReadOptions options, std::optional<std::size_t> threads);

// The whole read of the representation the options name (their haplotype, sparse and
// dosage flags): one block of a text session as large as the window, or the session's
// empty output when it keeps nothing.
Result<BlockOutput> read_vcf_whole_with_threads(std::string_view path, BlockReadOptions options,
                                                std::optional<std::size_t> threads);

}  // namespace tamsu::vcf
