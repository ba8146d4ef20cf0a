// The table of source formats, and the dispatch generated from it.
//
// Every format has one entry, in SourceFormat order. A built format's entry names its
// members type and session and tells how to open a session and read the metadata:
//
//   struct Plink1Format {
//     static constexpr SourceFormat code = SourceFormat::plink1;
//     using Members = Plink1Members;
//     using Session = Plink1BlockSession;          // follows BlockSession (block_session.hpp)
//     static Result<Session> open_session(const Members&, BlockReadOptions);
//     static Result<SourceMetadata> read_metadata(const Members&);
//     // optional: static Result<BlockOutput> read_whole(const Members&, BlockReadOptions);
//   };
//
// The members variant, the streaming reader's session variant and every dispatch on a
// format (whole reads, metadata reads, block reads, member resolution in the binding)
// come from this table; nothing else names a format. Adding a format means a folder
// under io/src with its session and entry, and replacing its UnbuiltFormat here.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "io/formats/bgen/format.hpp"
#include "io/read/blocks.hpp"
#include "io/formats/plink1/format.hpp"
#include "io/formats/plink2/format.hpp"
#include "io/formats/vcf/format.hpp"
#include "io/formats/vcf/bcf/format.hpp"
#include "io/read/session.hpp"
#include "io/read/members.hpp"

namespace tamsu {

// A format whose reader this build does not have: its members resolve, and its reads
// are refused as unsupported.
template <SourceFormat Code, class MembersType>
struct UnbuiltFormat {
  static constexpr SourceFormat code = Code;
  using Members = MembersType;
};

using FormatTable = std::tuple<vcf::VcfFormat,
                               vcf::BcfFormat,
                               plink1::Plink1Format,
                               plink2::Plink2Format,
                               bgen::BgenFormat>;

template <class Format>
concept BuiltFormat =
    BlockSession<typename Format::Session> &&
    requires(const typename Format::Members& members, BlockReadOptions options) {
      { Format::open_session(members, std::move(options)) } -> std::same_as<Result<typename Format::Session>>;
      { Format::read_metadata(members) } -> std::same_as<Result<SourceMetadata>>;
    };

namespace format_table_detail {

inline constexpr std::size_t kFormatCount = std::tuple_size_v<FormatTable>;

template <std::size_t... I>
constexpr bool codes_follow_table_order(std::index_sequence<I...>) {
  return ((static_cast<std::size_t>(std::tuple_element_t<I, FormatTable>::code) == I) && ...);
}
static_assert(codes_follow_table_order(std::make_index_sequence<kFormatCount>()),
              "format table entries must follow SourceFormat order");

template <class Indices>
struct MembersOf;
template <std::size_t... I>
struct MembersOf<std::index_sequence<I...>> {
  using type = std::variant<typename std::tuple_element_t<I, FormatTable>::Members...>;
};

// The sessions of the built formats, in table order.
template <class Variant, class Format, bool Built = BuiltFormat<Format>>
struct AddSession {
  using type = Variant;
};
template <class... Sessions, class Format>
struct AddSession<std::variant<Sessions...>, Format, true> {
  using type = std::variant<Sessions..., typename Format::Session>;
};
template <class Variant, class... Formats>
struct SessionsOf {
  using type = Variant;
};
template <class Variant, class Format, class... Rest>
struct SessionsOf<Variant, Format, Rest...> {
  using type = typename SessionsOf<typename AddSession<Variant, Format>::type, Rest...>::type;
};
template <class Tuple>
struct BuiltSessions;
template <class... Formats>
struct BuiltSessions<std::tuple<Formats...>> {
  using type = typename SessionsOf<std::variant<>, Formats...>::type;
};

}  // namespace format_table_detail

// The resolved members of one source: one alternative per format, in SourceFormat order.
using SourceMembers = typename format_table_detail::MembersOf<
    std::make_index_sequence<format_table_detail::kFormatCount>>::type;

// The open session of a stream.
using BlockSource = typename format_table_detail::BuiltSessions<FormatTable>::type;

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

// The refusal of a format whose reader this build does not have.
TamsuError reader_not_available(SourceFormat format);

}  // namespace tamsu
