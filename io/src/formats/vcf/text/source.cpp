#include "io/formats/vcf/text/source.hpp"

#include <cstring>

#include "io/formats/vcf/text/header.hpp"

namespace tamsu::vcf {

namespace {

TamsuError open_error(std::string_view path, const TamsuError& error) {
  return TamsuError::invalid_source(path, "vcf open error: " + input_failure_text(error));
}

Result<BgzfBlockReader> open_bgzf_reader(std::string_view path, const File& file) {
  Result<BgzfBlockReader> reader = BgzfBlockReader::open(file);
  if (!reader.ok()) return open_error(path, reader.error());
  return reader;
}

}  // namespace

// ---- lines ----

Result<std::span<const char>> VcfLineReader::fill_buf() {
  return std::visit([](auto& stream) { return stream.fill_buf(); }, stream_);
}

void VcfLineReader::consume(std::size_t n) {
  std::visit([n](auto& stream) { stream.consume(n); }, stream_);
}

Result<bool> VcfLineReader::next_line(std::string_view& line) {
  spill_.clear();
  bool spilled = false;
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(const std::span<const char> data, fill_buf());
    if (data.empty()) {
      if (!spilled) return false;  // end of input exactly after a newline
      line = spill_;
      break;
    }
    const char* newline = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
    if (newline == nullptr) {
      spill_.append(data.data(), data.size());
      spilled = true;
      consume(data.size());
      continue;
    }
    const std::size_t length = static_cast<std::size_t>(newline - data.data());
    if (spilled) {
      spill_.append(data.data(), length);
      line = spill_;
    } else {
      line = std::string_view(data.data(), length);
    }
    consume(length + 1);
    break;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

Status VcfLineReader::restrict_to_chunks(std::vector<BgzfChunk> chunks) {
  auto* reader = std::get_if<BgzfBlockReader>(&stream_);
  if (reader == nullptr) {
    return TamsuError::internal("index chunks need a BGZF reader");
  }
  BgzfBlockReader owned = std::move(*reader);
  stream_.emplace<OwnedIndexedBgzfReader>(std::move(owned), std::move(chunks));
  spill_.clear();
  return ok_status();
}

// ---- opening ----

Result<VcfLineReader> open_text_vcf_reader(std::string_view path,
                                           std::optional<std::size_t> threads,
                                           TextVcfInputKind& kind) {
  if (threads && *threads == 0) {
    return TamsuError::invalid_source(path, "vcf thread count must be greater than zero");
  }
  if (!is_compressed_vcf_path(path)) {
    Result<PlainTextStream> plain = PlainTextStream::open(path);
    if (!plain.ok()) return open_error(path, plain.error());
    kind = TextVcfInputKind::plain;
    return VcfLineReader(std::move(plain).value());
  }
  Result<File> file = File::open_read(path);
  if (!file.ok()) return open_error(path, file.error());
  TAMSU_ASSIGN_OR_RETURN(BgzfBlockReader bgzf, open_bgzf_reader(path, *file));
  if (bgzf.compression() == BgzfBlockReader::Compression::bgzf) {
    if (threads) {
      Status started = bgzf.start_threads(*threads);
      if (!started.ok()) return open_error(path, started.error());
    }
    kind = threads ? TextVcfInputKind::threaded_bgzf : TextVcfInputKind::bgzf;
    return VcfLineReader(std::move(bgzf));
  }
  // Gzip that is not BGZF streams through zlib, which also reports data that is not
  // gzip at all when the header is read.
  kind = TextVcfInputKind::gzip;
  TAMSU_ASSIGN_OR_RETURN(GzipTextStream gzip, GzipTextStream::open(std::move(file).value()));
  return VcfLineReader(std::move(gzip));
}

Result<TextVcfInput> open_text_vcf_input_from_reader(
    std::string_view path, VcfLineReader reader, TextVcfInputKind kind,
    const std::optional<std::vector<std::string>>& keep) {
  TAMSU_ASSIGN_OR_RETURN(std::vector<SampleRecord> samples,
                         read_sample_records_from_header(path, reader));
  TAMSU_ASSIGN_OR_RETURN(DenseSampleSelection selection,
                         select_samples_source_order(samples, keep, path));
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
  TAMSU_ASSIGN_OR_RETURN(VcfLineReader reader, open_text_vcf_reader(path, threads, kind));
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
  if (threads && *threads == 0) {
    return TamsuError::invalid_source(path, "vcf thread count must be greater than zero");
  }
  Result<File> file = File::open_read(path);
  if (!file.ok()) return open_error(path, file.error());
  TAMSU_ASSIGN_OR_RETURN(BgzfBlockReader bgzf, open_bgzf_reader(path, *file));
  if (bgzf.compression() != BgzfBlockReader::Compression::bgzf) {
    return TamsuError::invalid_source(
        path, "vcf index read error: indexed reads need a BGZF-compressed file");
  }
  if (threads) {
    Status started = bgzf.start_threads(*threads);
    if (!started.ok()) return open_error(path, started.error());
  }
  TAMSU_ASSIGN_OR_RETURN(std::optional<std::vector<BgzfChunk>> chunks,
                         index_chunks_for_region(path, region));
  const TextVcfInputKind kind = threads ? TextVcfInputKind::threaded_bgzf : TextVcfInputKind::bgzf;
  TAMSU_ASSIGN_OR_RETURN(TextVcfInput input,
                         open_text_vcf_input_from_reader(path, VcfLineReader(std::move(bgzf)),
                                                         kind, keep));
  const bool has_chunks = chunks.has_value();
  TAMSU_TRY(input.reader.restrict_to_chunks(has_chunks ? std::move(*chunks)
                                                       : std::vector<BgzfChunk>{}));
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
        return PolicyTextVcfInput{std::nullopt, TextVcfInputKind::plain, selection.samples,
                                  selection.selection, std::nullopt};
      });
}

}  // namespace tamsu::vcf
