/*
 * Builds the reader stack and reads the header of a text VCF, for a whole-file pass or for an
 * index region. open_text_vcf_reader picks a plain line reader, an htslib BGZF stream that can be
 * threaded, or a zlib gzip stream. open_text_vcf_input_from_reader then reads the samples from the
 * header and resolves the keep list. The indexed path requires BGZF, queries the index, reads the
 * header from the file start and only then limits the reader to the region's chunks.
 * open_text_vcf_by_index_policy folds the three outcomes of the index policy into one
 * PolicyTextVcfInput, which has no reader when nothing is to be read.
 */
#include "io/formats/vcf/text/source.hpp"

#include "io/formats/vcf/text/header.hpp"

namespace tamsu::vcf {

namespace {

using stream::BgzfChunk;
using stream::BgzfStream;
using stream::input_failure_text;

// Open failures from the file layer come back as invalid_source errors on this path, with their
// text after "vcf open error: ".
TamsuError open_error(std::string_view path, const TamsuError& error) {
  return TamsuError::invalid_source(path, "vcf open error: " + input_failure_text(error));
}

Result<BgzfStream> open_bgzf_stream(std::string_view path, const File& file) {
  Result<BgzfStream> reader = BgzfStream::open(file);
  if (!reader.ok()) return open_error(path, reader.error());
  return reader;
}

}  // namespace

Result<stream::LineReader> open_text_vcf_reader(std::string_view path,
                                                std::optional<std::size_t> threads,
                                                TextVcfInputKind& kind) {
  // A thread count of zero is refused before the file is touched; no count at all means no
  // threads.
  if (threads && *threads == 0) {
    return TamsuError::invalid_source(path, "vcf thread count must be greater than zero");
  }
  // Plain text is read with UTF-8 left unchecked and a large buffer.
  if (!is_compressed_vcf(path)) {
    Result<stream::LineReader> plain = stream::open_file_lines(
        path, stream::Coding::plain, stream::Utf8::unchecked, stream::kLargeBufferSize);
    if (!plain.ok()) return open_error(path, plain.error());
    kind = TextVcfInputKind::plain;
    return plain;
  }
  Result<File> file = File::open_read(path);
  if (!file.ok()) return open_error(path, file.error());
  TAMSU_ASSIGN_OR_RETURN(BgzfStream bgzf, open_bgzf_stream(path, *file));
  // Workers are only started for true BGZF data, never for plain gzip.
  if (bgzf.compression() == BgzfStream::Compression::bgzf) {
    if (threads) {
      Status started = bgzf.start_threads(*threads);
      if (!started.ok()) return open_error(path, started.error());
    }
    kind = threads ? TextVcfInputKind::threaded_bgzf : TextVcfInputKind::bgzf;
    return stream::LineReader(std::move(bgzf));
  }
  // Gzip that is not BGZF streams through zlib, which also reports data that is not
  // gzip at all when the header is read.
  kind = TextVcfInputKind::gzip;
  TAMSU_ASSIGN_OR_RETURN(
      stream::GzipStream gzip,
      stream::GzipStream::open(std::move(file).value(), stream::kLargeBufferSize));
  return stream::LineReader(std::move(gzip));
}

Result<TextVcfInput> open_text_vcf_input_from_reader(
    std::string_view path, stream::LineReader reader, TextVcfInputKind kind,
    const std::optional<std::vector<std::string>>& keep) {
  TAMSU_ASSIGN_OR_RETURN(std::vector<SampleRecord> samples,
                         read_sample_records_from_header(path, reader));
  TAMSU_ASSIGN_OR_RETURN(DenseSampleSelection selection,
                         select_samples_source_order(samples, keep, path));
  // `selection.indices[k]` is the source column of the k-th selected record; this mapping is
  // filled in only when a keep list was given.
  if (keep) {
    for (std::size_t k = 0; k < selection.records.size(); ++k) {
      selection.records[k].source_sample_index = selection.indices[k];
    }
  }
  return TextVcfInput{std::move(reader), kind, std::move(samples), std::move(selection)};
}

Result<TextVcfInput> open_text_vcf_input(std::string_view path,
                                         const std::optional<std::vector<std::string>>& keep,
                                         std::optional<std::size_t> threads) {
  TextVcfInputKind kind = TextVcfInputKind::plain;
  TAMSU_ASSIGN_OR_RETURN(stream::LineReader reader, open_text_vcf_reader(path, threads, kind));
  return open_text_vcf_input_from_reader(path, std::move(reader), kind, keep);
}

Result<TextSampleSelection> open_text_sample_selection(
    std::string_view path, const std::optional<std::vector<std::string>>& keep) {
  TAMSU_ASSIGN_OR_RETURN(TextVcfInput input, open_text_vcf_input(path, keep, std::nullopt));
  return TextSampleSelection{std::move(input.samples), std::move(input.selection)};
}

Result<IndexedTextVcfInput> open_indexed_text_vcf_input(
    std::string_view path, const std::optional<std::vector<std::string>>& keep,
    const filter::Region& region, std::optional<std::size_t> threads) {
  // This repeats the zero-thread check because the indexed path opens the file itself.
  if (threads && *threads == 0) {
    return TamsuError::invalid_source(path, "vcf thread count must be greater than zero");
  }
  Result<File> file = File::open_read(path);
  if (!file.ok()) return open_error(path, file.error());
  TAMSU_ASSIGN_OR_RETURN(BgzfStream bgzf, open_bgzf_stream(path, *file));
  // The chunk restriction below works only on a BGZF stream, so any other compression is an error
  // here.
  if (bgzf.compression() != BgzfStream::Compression::bgzf) {
    return TamsuError::invalid_source(
        path, "vcf index read error: indexed reads need a BGZF-compressed file");
  }
  if (threads) {
    Status started = bgzf.start_threads(*threads);
    if (!started.ok()) return open_error(path, started.error());
  }
  TAMSU_ASSIGN_OR_RETURN(VcfIndexAnswer index, query_vcf_index(path, region));
  // The file's length is used below to check that the index covers the data.
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t data_length, file->length());
  const TextVcfInputKind kind = threads ? TextVcfInputKind::threaded_bgzf : TextVcfInputKind::bgzf;
  // The header is read from the start of the file before the reader is limited to chunks.
  TAMSU_ASSIGN_OR_RETURN(TextVcfInput input,
                         open_text_vcf_input_from_reader(path, stream::LineReader(std::move(bgzf)),
                                                         kind, keep));
  TAMSU_TRY(check_index_covers_data(index, path, data_length, input.reader));
  // No chunk list (the index does not know the chromosome) reads no record.
  const bool has_chunks = index.chunks.has_value();
  // A missing chunk list becomes an empty one, so the reader yields no records while `has_chunks`
  // stays false.
  TAMSU_TRY(input.reader.restrict_to_chunks(
      std::move(index.chunks).value_or(std::vector<BgzfChunk>{})));
  return IndexedTextVcfInput{std::move(input), region, has_chunks};
}

Result<PolicyTextVcfInput> open_text_vcf_by_index_policy(
    std::string_view path, const std::optional<std::vector<std::string>>& keep,
    const filter::VariantFilter* filter, std::optional<std::size_t> threads) {
  using Opened = Result<PolicyTextVcfInput>;
  return read_text_vcf_with_optional_index(
      path, keep, filter, threads,
      [](TextVcfInput& input) -> Opened {
        return PolicyTextVcfInput{std::move(input.reader), input.kind, std::move(input.samples),
                                  std::move(input.selection), std::nullopt};
      },
      [](IndexedTextVcfInput& indexed) -> Opened {
        TextVcfInput& input = indexed.input;
        return PolicyTextVcfInput{std::move(input.reader), input.kind, std::move(input.samples),
                                  std::move(input.selection), indexed.region};
      },
      [](const TextSampleSelection& selection) -> Opened {
        // There is no reader in this branch, and the sample selection is copied from the const
        // reference.
        return PolicyTextVcfInput{std::nullopt, TextVcfInputKind::plain, selection.samples,
                                  selection.selection, std::nullopt};
      });
}

}  // namespace tamsu::vcf
