// Shared driver of the fuzz targets: writes the fuzzed bytes as one member file of a
// source whose other members are small valid files, then runs the reads the binding
// runs (metadata, dense and sparse whole reads with several requests, and a block
// stream) through the format table. Errors are expected; crashes, leaks, undefined
// behaviour and internal errors are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "io/dispatch/block_reader.hpp"
#include "core/filter/expression.hpp"
#include "core/filter/ir.hpp"
#include "io/dispatch/support.hpp"
#include "io/dispatch/whole_read.hpp"

namespace tamsu::fuzz {

// A private directory, made once per process: under TAMSU_FUZZ_SCRATCH when set (the
// run's own directory, which scripts/fuzz.sh removes), else in shared memory.
inline const std::string& scratch_directory() {
  static const std::string directory = [] {
    const char* root = std::getenv("TAMSU_FUZZ_SCRATCH");
    std::string path = std::string(root != nullptr ? root : "/dev/shm") + "/tamsu-fuzz-" +
                       std::to_string(::getpid());
    std::string command = "mkdir -p " + path;
    if (std::system(command.c_str()) != 0) std::abort();
    return path;
  }();
  return directory;
}

inline std::string scratch_path(std::string_view name) {
  return scratch_directory() + "/" + std::string(name);
}

inline void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void write_file(const std::string& path, std::string_view text) {
  write_file(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// An internal error means the engine broke its own invariants: that is a finding.
template <class T>
void check_no_internal_error(const Result<T>& result) {
  if (!result.ok() && result.error().kind() == ErrorKind::internal) {
    std::fprintf(stderr, "internal error: %s\n", result.error().display().c_str());
    std::abort();
  }
}

inline filter::VariantFilter compile_filter(const char* json) {
  return filter::VariantFilter::from_json_value(filter::Json::parse(json)).value();
}

// The requests every target runs: kind, dosage source, layout, keep list, filter, window,
// threads.
struct Request {
  bool haplotype = false;
  bool dosage = false;
  bool sparse = false;
  bool keep_first_sample = false;
  const char* filter = nullptr;
  bool window = false;
  std::uint32_t threads = 1;
};

inline const std::vector<Request>& requests() {
  static const std::vector<Request> all = {
      {},
      {.sparse = true},
      {.dosage = true},
      {.haplotype = true},
      {.haplotype = true, .sparse = true},
      {.haplotype = true, .dosage = true},
      {.keep_first_sample = true, .filter = R"({"op":"predicate","name":"maf","params":{"min":0.1}})"},
      {.filter = R"({"op":"predicate","name":"region","params":{"value":"1:2-40"}})", .window = true},
      {.threads = 3},
      {.dosage = true, .window = true, .threads = 2},
  };
  return all;
}

inline BlockReadOptions options_for(const Request& request, const std::string& first_sample) {
  BlockReadOptions options;
  options.kind = read_kind(request.haplotype, request.dosage, request.sparse);
  options.return_samples = true;
  options.return_variants = true;
  options.missing = MissingDataPolicy::nan;
  if (request.keep_first_sample) options.samples = std::vector<std::string>{first_sample};
  if (request.filter) options.filter = compile_filter(request.filter);
  if (request.window) options.window = VariantWindow{1, 3};
  options.threads = request.threads;
  return options;
}

// Runs every read of the source. `first_sample` names a sample of the valid members,
// for the keep-list request.
inline void run_reads(const SourceMembers& members, const std::string& first_sample) {
  check_no_internal_error(read_source_metadata(members));
  for (const Request& request : requests()) {
    const Status supported = validate_block_support(format_of(members), request.haplotype,
                                                    request.dosage, request.sparse);
    if (!supported.ok()) continue;
    BlockReadOptions options = options_for(request, first_sample);
    if (request.sparse) {
      check_no_internal_error(read_sparse_source(members, options));
    } else {
      check_no_internal_error(read_dense_source(members, options));
    }
    options.window.reset();
    Result<BlockReader> reader = BlockReader::open(members, std::move(options), 3);
    check_no_internal_error(reader);
    if (!reader.ok()) continue;
    for (int block = 0; block < 1000; ++block) {
      Result<std::optional<BlockOutput>> next = reader->next_block();
      check_no_internal_error(next);
      if (!next.ok() || !next.value()) break;
    }
  }
}

}  // namespace tamsu::fuzz
