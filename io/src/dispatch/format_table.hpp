// The table of source formats, and the dispatch generated from it: the only code that
// names every format.
//
// Every format has one entry, in its folder under io/src/formats, that owns its facts:
//
//   struct Plink1Format {
//     static constexpr std::string_view name = "plink1";  // its spelling in the binding
//     using Members = Plink1Members;                       // its files (io/read/members.hpp)
//     using Session = Plink1BlockSession;                  // a BlockSession (io/read/session.hpp)
//     static constexpr ReadSupport support{...};          // what it serves (io/read/support.hpp)
//     static Result<Session> open_session(const Members&, BlockReadOptions);
//     static Result<SourceMetadata> read_metadata(const Members&);
//     // optional: the session of a whole read where it differs from a stream's
//     static Result<...> open_whole_read(const Members&, BlockReadOptions);
//     // optional: its whole reads start at the window offsets a request gives
//     static constexpr bool takes_window_offsets = true;
//   };
//
// The members variant, the streaming reader's session variant, the support check and
// every dispatch on a format (whole reads, metadata reads, block reads, member
// resolution in the binding) come from this table.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "io/formats/bgen/format.hpp"
#include "io/formats/plink1/format.hpp"
#include "io/formats/plink2/format.hpp"
#include "io/formats/vcf/bcf/format.hpp"
#include "io/formats/vcf/text/format.hpp"
#include "io/read/blocks.hpp"
#include "io/read/members.hpp"
#include "io/read/session.hpp"
#include "io/read/support.hpp"

namespace tamsu {

using FormatTable = std::tuple<vcf::VcfFormat,
                               vcf::BcfFormat,
                               plink1::Plink1Format,
                               plink2::Plink2Format,
                               bgen::BgenFormat>;

// The formats by their place in the table (the binding's format codes).
enum class SourceFormat : std::uint8_t { vcf = 0, bcf = 1, plink1 = 2, plink2 = 3, bgen = 4 };

template <class Format>
concept FormatEntry =
    BlockSession<typename Format::Session> &&
    std::same_as<std::remove_cv_t<decltype(Format::name)>, std::string_view> &&
    std::same_as<std::remove_cv_t<decltype(Format::support)>, ReadSupport> &&
    requires(const typename Format::Members& members, BlockReadOptions options) {
      { Format::open_session(members, std::move(options)) } -> std::same_as<Result<typename Format::Session>>;
      { Format::read_metadata(members) } -> std::same_as<Result<SourceMetadata>>;
    };

namespace format_table_detail {

inline constexpr std::size_t kFormatCount = std::tuple_size_v<FormatTable>;

template <std::size_t... I>
constexpr bool table_is_complete(std::index_sequence<I...>) {
  return (FormatEntry<std::tuple_element_t<I, FormatTable>> && ...);
}
static_assert(table_is_complete(std::make_index_sequence<kFormatCount>()),
              "every format table entry must be a FormatEntry");
static_assert(static_cast<std::size_t>(SourceFormat::bgen) + 1 == kFormatCount,
              "SourceFormat must name every table entry, in table order");

template <class Indices>
struct Alternatives;
template <std::size_t... I>
struct Alternatives<std::index_sequence<I...>> {
  using members = std::variant<typename std::tuple_element_t<I, FormatTable>::Members...>;
  using sessions = std::variant<typename std::tuple_element_t<I, FormatTable>::Session...>;
};
using TableAlternatives = Alternatives<std::make_index_sequence<kFormatCount>>;

}  // namespace format_table_detail

// The resolved members of one source: one alternative per format, in table order.
using SourceMembers = format_table_detail::TableAlternatives::members;

// The open session of a stream.
using BlockSource = format_table_detail::TableAlternatives::sessions;

inline SourceFormat format_of(const SourceMembers& members) {
  return static_cast<SourceFormat>(members.index());
}

// Calls visitor(std::type_identity<Format>{}) with the entry of `code`. Every call
// must return the same type.
template <class Visitor>
decltype(auto) visit_format(SourceFormat code, Visitor&& visitor) {
  using Answer = decltype(visitor(std::type_identity<std::tuple_element_t<0, FormatTable>>{}));
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> Answer {
    Answer (*const calls[])(Visitor&) = {+[](Visitor& v) -> Answer {
      return v(std::type_identity<std::tuple_element_t<I, FormatTable>>{});
    }...};
    return calls[static_cast<std::size_t>(code)](visitor);
  }(std::make_index_sequence<format_table_detail::kFormatCount>());
}

// Calls visitor(std::type_identity<Format>{}, members-of-that-format) with the entry
// the members belong to. Every call must return the same type.
template <class Visitor>
decltype(auto) visit_source(const SourceMembers& members, Visitor&& visitor) {
  using Answer = decltype(visitor(std::type_identity<std::tuple_element_t<0, FormatTable>>{},
                                  *std::get_if<0>(&members)));
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> Answer {
    Answer (*const calls[])(Visitor&, const SourceMembers&) = {
        +[](Visitor& v, const SourceMembers& m) -> Answer {
          return v(std::type_identity<std::tuple_element_t<I, FormatTable>>{}, *std::get_if<I>(&m));
        }...};
    return calls[members.index()](visitor, members);
  }(std::make_index_sequence<format_table_detail::kFormatCount>());
}

// The entry's name: "vcf", "bcf", "plink1", "plink2", "bgen".
std::string_view source_format_name(SourceFormat format) noexcept;
// Exact, case-sensitive match of an entry's name.
std::optional<SourceFormat> parse_source_format(std::string_view text) noexcept;

// Decides, once, which reader the members go to: a "vcf" source whose file is named as
// BCF (extension "bcf", any letter case) is read as "bcf", by every read.
SourceMembers settle_source_members(SourceMembers members);

}  // namespace tamsu
